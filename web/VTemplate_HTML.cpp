#include "web/VTemplate.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace {

// A result text longer than this is cut before it is escaped, so no reference is split.
constexpr std::size_t kResultTextMax = 99;

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      // Quotes too: a value placed inside an attribute must not be able to close it.
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case ' ':
        out.append("&#32;");
        break;
      // A caret would start a code when the page is filled further.
      case '^':
        out.append("&#94;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void VTemplate::addHTMLEscapes() {
  bytes_ = EscapeHTML(bytes_);
}

void VTemplate::substituteStringWithHTMLEscapes(std::string_view text, char key) {
  substituteText(EscapeHTML(text), key);
}

void VTemplate::substituteHTMLResultCode(std::optional<std::string_view> result) {
  if (!result) {
    substituteText({}, 'M');
    return;
  }
  const bool good = *result == UpdatedResultCode || *result == CreatedResultCode;
  std::string wrapped = good ? "<Font color=#00CC00>" : "<Font color=#CC0000>";
  wrapped.append(EscapeHTML(result->substr(0, kResultTextMax)));
  wrapped.append("</FONT>");
  substituteText(wrapped, 'M');
}

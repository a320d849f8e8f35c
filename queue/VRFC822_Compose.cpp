/*
 * Builds an address text from a local part, an optional domain and optional angle brackets. It
 * also strips double quotes from a text, keeping any backslash-escaped character found inside
 * them.
 */
#include "queue/VRFC822.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/VText.h"

// The length limit counts the brackets too, and on refusal the address is left empty rather than
// half-built.
VStatus ComposeParsedAddress(std::string& address, bool withAngles, std::string_view domain,
                             std::string_view localPart) {
  address.clear();
  if (withAngles) {
    address.push_back('<');
  }
  address.append(localPart);
  if (!domain.empty()) {
    address.append("@").append(domain);
  }
  if (withAngles) {
    address.push_back('>');
  }
  if (address.size() > kAddressStringMax) {
    address.clear();
    return VStatus::Error(std::string(tIncorrectEmailAddress));
  }
  return VStatus::OK();
}

void RemoveQuotes(std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted && c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else {
      out.push_back(c);
    }
  }
  text = std::move(out);
}

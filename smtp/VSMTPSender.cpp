#include "smtp/VSMTPSender.h"

#include <algorithm>

#include "core/VSettings.h"
#include "core/VUtilities_Text.h"
#include "queue/VRFC822.h"

namespace {

// The value of one header field: the text after the colon up to the next line that does not
// start with a blank, its line ends dropped.
std::string UnfoldedValue(std::string_view headers, std::size_t& at) {
  std::string value;
  for (;;) {
    const std::size_t end = std::min(headers.find('\n', at), headers.size());
    std::string_view line = headers.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    value += line;
    at = end < headers.size() ? end + 1 : end;
    if (at >= headers.size() || (headers[at] != ' ' && headers[at] != '\t')) {
      return value;
    }
  }
}

bool ReadAddressList(std::string_view text, std::vector<VHeaderAddress>& out) {
  while (true) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      return false;  // an empty field, or nothing after a comma
    }
    text.remove_prefix(start);
    VHeaderAddress address;
    std::string comment;
    VResult<std::size_t> parsed =
        ParseEmailAddress(text, address.localName, address.domainName, &comment, nullptr, true);
    if (!parsed.ok() || address.localName.empty()) {
      return false;
    }
    out.push_back(std::move(address));
    text.remove_prefix(std::min(parsed.value(), text.size()));
    const std::size_t next = text.find_first_not_of(" \t");
    if (next == std::string_view::npos) {
      return true;
    }
    if (text[next] != ',') {
      return false;
    }
    text.remove_prefix(next + 1);
  }
}

}  // namespace

std::optional<std::vector<VHeaderAddress>> FromHeaderAddresses(std::string_view headers) {
  std::vector<VHeaderAddress> addresses;
  std::size_t at = 0;
  while (at < headers.size()) {
    if (headers[at] == '\r' || headers[at] == '\n') {
      break;  // the empty line: the end of the header block
    }
    std::string_view line = headers.substr(at);
    if (CheckRFCKey(line, "From")) {
      at = headers.size() - line.size();
      if (!ReadAddressList(UnfoldedValue(headers, at), addresses)) {
        return std::nullopt;
      }
      continue;
    }
    (void)UnfoldedValue(headers, at);
  }
  return addresses;
}

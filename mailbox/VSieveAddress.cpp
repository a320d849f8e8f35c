// A small reader of address lists: enough for the tests of RFC 5228 section 5.1 over the
// fields people write, without the route forms of RFC 822 the address test does not use.

#include "mailbox/VSieveAddress.h"

namespace {

// Strips only spaces and tabs from both ends, so a CR or LF at an edge stays; AddrSpec removes
// those later when it compacts the address. An empty or all-blank input gives "".
std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// One mailbox of a list: the text in angle brackets, else the text without comments.
std::string AddrSpec(std::string_view item) {
  std::string plain;
  std::string angle;
  bool inAngle = false;
  bool sawAngle = false;
  bool quoted = false;
  int comment = 0;
  for (std::size_t i = 0; i < item.size(); ++i) {
    const char c = item[i];
    // The target is picked for each character, so a quoted string inside brackets still goes to
    // angle.
    std::string& out = inAngle ? angle : plain;
    if (quoted) {
      // A backslash copies the character after it; a backslash that is the last character fails
      // this test and is kept as itself by the final branch.
      if (c == '\\' && i + 1 < item.size()) {
        out += item[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        out += c;
      }
    } else if (comment > 0) {
      // Inside a comment only parentheses count, so nesting works, but quotes and backslashes are
      // not honoured there.
      comment += c == '(' ? 1 : (c == ')' ? -1 : 0);
    } else if (c == '(') {
      comment = 1;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<' && !inAngle) {
      inAngle = true;
      sawAngle = true;
      angle.clear();
    } else if (c == '>' && inAngle) {
      inAngle = false;
    } else {
      out += c;
    }
  }
  // Once any '<' was seen the display name in plain is thrown away. An unclosed '<' still yields
  // what followed it.
  std::string address = Trim(sawAngle ? angle : plain);
  // A source route "<@a,@b:user@c>" names the mailbox after the colon.
  if (sawAngle && !address.empty() && address.front() == '@') {
    const std::size_t colon = address.find(':');
    address = colon == std::string::npos ? "" : address.substr(colon + 1);
  }
  std::string compact;
  for (const char c : address) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      compact += c;
    }
  }
  return compact;
}

}  // namespace

// Splits on ',' and ';' outside quotes, comments and brackets. The loop runs one index past the
// end with a made-up ',' so the last item is flushed. Each item goes through AddrSpec, and empty
// results are dropped, so " , ," gives no addresses.
std::vector<std::string> SieveHeaderAddresses(std::string_view value) {
  std::vector<std::string> addresses;
  std::size_t start = 0;
  bool quoted = false;
  bool inAngle = false;
  int comment = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : ',';
    if (quoted) {
      // Skips the escaped character. If that moves i to the end, the code falls through to the
      // final flush below.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      // At the made-up end character an unclosed quote or comment does not swallow the last item;
      // control falls through so it is still flushed.
      if (i < value.size()) {
        continue;
      }
    } else if (comment > 0) {
      comment += c == '(' ? 1 : (c == ')' ? -1 : 0);
      if (i < value.size()) {
        continue;
      }
    } else if (c == '"') {
      quoted = true;
      continue;
    } else if (c == '(') {
      comment = 1;
      continue;
    } else if (c == '<') {
      inAngle = true;
    } else if (c == '>') {
      inAngle = false;
    }
    // A group "name: a, b;" lists its members: the name goes, the ';' ends a member.
    if (!inAngle && c == ':') {
      start = i + 1;
      continue;
    }
    // At the end the item is flushed even inside an unclosed bracket. The min keeps the length
    // within value.
    if (((c == ',' || c == ';') && !inAngle) || i >= value.size()) {
      std::string address = AddrSpec(value.substr(start, std::min(i, value.size()) - start));
      if (!address.empty()) {
        addresses.push_back(std::move(address));
      }
      start = i + 1;
    }
  }
  return addresses;
}

// Uses the last '@', so a quoted local part that holds '@' stays whole: "\"a@b\"@example.com"
// gives "\"a@b\"".
std::string_view SieveLocalPart(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(0, at);
}

std::string_view SieveDomain(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

// Only A to Z change; every other byte, including UTF-8, passes through untouched.
std::string SieveLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

// Needs at least one character on each side of the last '@' and at most 254 characters in total.
// Example: 250 'a' + "@example.com" is 262 characters, so it is refused.
bool IsSieveRedirectAddress(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= address.size() || address.size() > 254) {
    return false;
  }
  return address.find_first_of(" \t\r\n<>(),;") == std::string_view::npos;
}

bool IsSieveAddressField(std::string_view name) {
  static constexpr std::string_view kFields[] = {"from",
                                                 "to",
                                                 "cc",
                                                 "bcc",
                                                 "sender",
                                                 "reply-to",
                                                 "resent-from",
                                                 "resent-to",
                                                 "resent-cc",
                                                 "resent-bcc",
                                                 "resent-sender",
                                                 "resent-reply-to",
                                                 "return-path",
                                                 "delivered-to",
                                                 "x-original-to",
                                                 "envelope-to",
                                                 "errors-to",
                                                 "mail-followup-to",
                                                 "mail-reply-to",
                                                 "disposition-notification-to"};
  // The name is lowercased before the exact comparison, so "From" and "FROM" both match "from".
  const std::string lower = SieveLower(name);
  for (std::string_view field : kFields) {
    if (field == lower) {
      return true;
    }
  }
  return false;
}

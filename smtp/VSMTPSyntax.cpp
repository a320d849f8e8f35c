/*
 * Validates what an SMTP client names: HELO/EHLO names go to the host-name or address-literal
 * parser, tagged IPv6 domains are checked alone, and ORCPT values are decoded from xtext and
 * encoded back using the shared character helpers.
 */
#include "smtp/VSMTPSyntax.h"

#include "core/VIPAddress.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"

namespace {

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

bool IsXChar(char c) {
  return c >= '!' && c <= '~' && c != '+' && c != '=';
}

}  // namespace

bool IsHelloName(std::string_view name) {
  if (name.empty() || name.size() > kHelloNameMax)
    return false;
  // A leading '[' commits to an address literal, so "[2001:db8::1]" without the IPv6 tag is
  // refused rather than read as a host name.
  return name.front() == '[' ? VIPAddress::ParseLiteral(name).has_value() : IsValidHostName(name);
}

bool IsBadIPv6Literal(std::string_view domain) {
  constexpr std::string_view kTag = "[IPv6:";
  // Only the tag is compared without letter case; IPv4 literals, other tags and plain names give
  // false.
  return domain.size() >= kTag.size() && EqualStringsNoCase(domain.substr(0, kTag.size()), kTag) &&
         !VIPAddress::ParseLiteral(domain);
}

bool IsXText(std::string_view text) {
  if (text.empty())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // i + 2 >= size means fewer than two characters follow the '+', so "a+4" fails.
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
        return false;
      i += 2;
    } else if (!IsXChar(text[i])) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> DecodeOriginalRecipient(std::string_view value) {
  const std::size_t semicolon = value.find(';');
  // The limit applies to the encoded value, type included.
  if (semicolon == 0 || semicolon == std::string_view::npos || value.size() > kOriginalRecipientMax)
    return std::nullopt;
  const std::string_view type = value.substr(0, semicolon);
  for (const char c : type) {
    if (!IsLetterOrDigit(c) && c != '-')
      return std::nullopt;
  }
  const std::string_view xtext = value.substr(semicolon + 1);
  if (!IsXText(xtext))
    return std::nullopt;
  std::string decoded(type);
  decoded.push_back(';');
  for (std::size_t i = 0; i < xtext.size(); ++i) {
    char c = xtext[i];
    if (c == '+') {
      // IsXText has already proved two hex digits follow each '+'; "+2B" gives 2*16+11 = 43, which
      // is '+'.
      c = static_cast<char>(HexValue(xtext[i + 1]) * 16 + HexValue(xtext[i + 2]));
      i += 2;
    }
    // Decoded control characters and bytes above '~' are refused: "+0D" and "+7F" fail.
    if (c < ' ' || c > '~')
      return std::nullopt;
    decoded.push_back(c);
  }
  return decoded;
}

std::string EncodeOriginalRecipient(std::string_view value) {
  const std::size_t semicolon = value.find(';');
  const std::size_t start = semicolon == std::string_view::npos ? 0 : semicolon + 1;
  std::string encoded(value.substr(0, start));
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value.substr(start)) {
    if (IsXChar(c)) {
      encoded.push_back(c);
    } else {
      // Through unsigned char, a byte above 0x7F still splits into two table indexes: 0xE9 becomes
      // "+E9".
      const auto byte = static_cast<unsigned char>(c);
      encoded.push_back('+');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

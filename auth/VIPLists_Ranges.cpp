// Reading the address list texts (BlackListed.data, ClientHosts.data) into ranges.

#include "auth/VIPLists.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/VUtilities_Address.h"

namespace {

constexpr std::size_t kListGrowth = 100;  // the list grows this many entries at a time

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsCommentStart(char c) {
  return c == ';' || c == '%' || c == '-';
}

bool IsIPv6Character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// Reads an address after blanks and advances `text` past it (and the blanks after it): an
// IPv6 address, bracketed or not, when the word holds a ':', otherwise an IPv4 address in
// the form the lists have always had. Nothing on an error, `text` unchanged.
std::optional<VIPAddress> ReadListAddress(std::string_view& text) {
  std::size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) {
    ++at;
  }
  const bool bracketed = at < text.size() && text[at] == '[';
  std::size_t end = at + (bracketed ? 1 : 0);
  while (end < text.size() && IsIPv6Character(text[end])) {
    ++end;
  }
  const std::size_t start = at + (bracketed ? 1 : 0);
  const std::string_view word = text.substr(start, end - start);
  const bool closed = !bracketed || (end < text.size() && text[end] == ']');
  const std::optional<VIPAddress> address =
      word.find(':') != std::string_view::npos && closed ? VIPAddress::Parse(word) : std::nullopt;
  if (!address) {
    std::string_view rest = text;
    const std::uint32_t ipv4 = TextToIPAddress(rest);
    if (ipv4 == 0) {
      return std::nullopt;
    }
    text = rest;
    return VIPAddress::FromIPv4(ipv4);
  }
  end += bracketed ? 1 : 0;
  while (end < text.size() && IsBlank(text[end])) {
    ++end;
  }
  text.remove_prefix(end);
  return address;
}

// Reads "/length" after an address into the range it names; false when the length is
// missing, has a leading zero or is too large for the family, and for the one kind of IPv6
// network whose last address would read as IPv4 (::/80 ends at ::ffff:255.255.255.255):
// IPv4 clients are never IPv6 addresses here, so such a range could only mislead.
bool ReadPrefixLength(std::string_view& text, VIPRange& range) {
  std::size_t at = 1;  // past the '/'
  int length = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at <= 3) {
    length = length * 10 + (text[at] - '0');
    ++at;
  }
  const bool leadingZero = at > 2 && text[1] == '0';
  if (at == 1 || leadingZero || length > range.from.bitCount() ||
      (at < text.size() && text[at] >= '0' && text[at] <= '9')) {
    return false;
  }
  range.from = range.from.prefix(length);
  range.till = range.from;
  // The last address of the network: every bit after the prefix set.
  VIPAddress::Bytes bytes = range.from.bytes();
  for (int bit = length; bit < range.from.bitCount(); ++bit) {
    bytes[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  }
  range.till =
      range.from.isIPv6()
          ? VIPAddress::FromIPv6(bytes)
          : VIPAddress::FromIPv4((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                 (std::uint32_t{bytes[2]} << 8) | bytes[3]);
  if (range.till.isIPv6() != range.from.isIPv6()) {
    return false;
  }
  text.remove_prefix(at);
  return true;
}

// One line of a list text, without its line end. Appends its range, if any; on an error
// returns the offset inside the line where reading stopped.
std::optional<std::size_t> ReadListLine(std::string_view line, VIPRangeList& list) {
  std::size_t at = 0;
  while (at < line.size() && IsBlank(line[at])) {
    ++at;
  }
  // A line with nothing on it is refused: the form cannot tell it from a lost entry.
  if (at == line.size()) {
    return 0;
  }
  if (IsCommentStart(line[at])) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(at);
  const std::optional<VIPAddress> from = ReadListAddress(rest);
  if (!from) {
    return at;
  }
  VIPRange range{*from, *from};
  at = line.size() - rest.size();
  if (at < line.size() && line[at] == '/') {
    if (!ReadPrefixLength(rest, range)) {
      return at + 1;
    }
    at = line.size() - rest.size();
  }
  while (at < line.size() && IsBlank(line[at])) {
    ++at;
  }
  if (range.from == range.till && at < line.size() && line[at] == '-') {
    std::string_view second = line.substr(at + 1);
    const std::optional<VIPAddress> upper = ReadListAddress(second);
    if (upper) {
      if (upper->isIPv6() != from->isIPv6() || *upper < *from) {
        return at + 1;
      }
      range.till = *upper;
      at = line.size() - second.size();
      while (at < line.size() && IsBlank(line[at])) {
        ++at;
      }
    }
    // A '-' not followed by an address starts a comment.
  }
  if (at < line.size() && !IsCommentStart(line[at])) {
    return at;
  }
  if (list.size() == list.capacity()) {
    list.reserve(list.size() + kListGrowth);
  }
  list.push_back(range);
  return std::nullopt;
}

}  // namespace

std::optional<VIPRangeList> ReadIPList(std::string_view text, std::size_t& errorPosition) {
  VIPRangeList list;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    const std::size_t next = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    if (lineEnd == std::string_view::npos) {
      lineEnd = text.size();
    }
    // Files are written with CR LF; a bare LF (a hand-edited file) is read the same way.
    std::size_t contentEnd = lineEnd;
    if (contentEnd > lineStart && text[contentEnd - 1] == '\r') {
      --contentEnd;
    }
    const std::string_view line = text.substr(lineStart, contentEnd - lineStart);
    if (std::optional<std::size_t> error = ReadListLine(line, list)) {
      errorPosition = lineStart + *error;
      return std::nullopt;
    }
    lineStart = next;
  }
  list.shrink_to_fit();
  return list;
}

bool IsInIPList(const VIPRangeList& list, const VIPAddress& address) {
  for (const VIPRange& range : list) {
    if (range.contains(address)) {
      return true;
    }
  }
  return false;
}

std::string MarkIPListError(std::string_view text, std::size_t position) {
  std::string marked;
  if (position > text.size()) {
    position = text.size();
  }
  marked.reserve(text.size() + 7);
  marked.append(text.substr(0, position));
  marked.append("*ERROR*");
  marked.append(text.substr(position));
  return marked;
}

// Reading the address list texts (BlackListed.data, ClientHosts.data) into ranges.

#include "net/VIPLists.h"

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
  const std::uint32_t from = TextToIPAddress(rest);
  if (from == 0) {
    return at;
  }
  std::uint32_t till = from;
  at = line.size() - rest.size();
  while (at < line.size() && IsBlank(line[at])) {
    ++at;
  }
  if (at < line.size() && line[at] == '-') {
    std::string_view second = line.substr(at + 1);
    const std::uint32_t upper = TextToIPAddress(second);
    if (upper != 0) {
      if (upper < from) {
        return at + 1;
      }
      till = upper;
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
  list.push_back(VIPRange{from, till});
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

bool IsInIPList(const VIPRangeList& list, std::uint32_t address) {
  for (const VIPRange& range : list) {
    if (address >= range.from && address <= range.till) {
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

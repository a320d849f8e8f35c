// The command-line scanner of VStream: reads the current line from the scanner position on.
// The position only moves forward.

#include "net/VStream.h"

#include <cstdint>
#include <limits>

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsAlphaNumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i]))
      return false;
  }
  return true;
}

}  // namespace

// This is an empty view when no line buffer exists, and otherwise the first inRespBuffer_ bytes of
// the buffer.
std::string_view VStream::responseLine() const {
  if (respBuffer_.empty())
    return {};
  return std::string_view(respBuffer_.data(), inRespBuffer_);
}

std::string_view VStream::restOfResponse() const {
  // The min keeps substr from throwing if the scan position has moved past the line's end.
  return responseLine().substr(std::min(respBufferScan_, inRespBuffer_));
}

char VStream::scanSpaces() {
  const std::string_view line = responseLine();
  while (respBufferScan_ < line.size() && IsBlank(line[respBufferScan_]))
    ++respBufferScan_;
  // The position stays on the first non-blank character, which is returned; 0 stands for the end
  // of the line.
  return respBufferScan_ < line.size() ? line[respBufferScan_] : 0;
}

bool VStream::checkSymbol(char symbol) {
  // A zero symbol is refused outright, because scanSpaces also returns 0 at the end of the line.
  if (scanSpaces() != symbol || symbol == 0)
    return false;
  ++respBufferScan_;
  return true;
}

bool VStream::checkKeyNoSpace(std::string_view keyword) {
  scanSpaces();
  // There is no word boundary check here: "MAIL" matches the start of "MAILFROM:x" and leaves
  // "FROM:x".
  if (!StartsWithNoCase(restOfResponse(), keyword))
    return false;
  respBufferScan_ += keyword.size();
  return true;
}

bool VStream::checkKey(std::string_view keyword) {
  scanSpaces();
  const std::string_view rest = restOfResponse();
  if (!StartsWithNoCase(rest, keyword))
    return false;
  // "MAIL" must not match "MAILFROM:": a word ending in a letter or digit needs a boundary.
  if (!keyword.empty() && IsAlphaNumeric(keyword.back()) && rest.size() > keyword.size() &&
      IsAlphaNumeric(rest[keyword.size()])) {
    return false;
  }
  respBufferScan_ += keyword.size();
  // Blanks after the keyword are skipped as well, so "from:  <a>" leaves "<a>" for the next step.
  scanSpaces();
  return true;
}

void VStream::readStringFromResponse(std::string& out) {
  out.clear();
  scanSpaces();
  const std::string_view line = responseLine();
  while (respBufferScan_ < line.size() && !IsBlank(line[respBufferScan_])) {
    // Characters beyond kResponseWordMax are skipped without being stored, so the position still
    // ends at the next blank; the scanner test expects a 100-character word to come back as 63.
    if (out.size() < kResponseWordMax)
      out.push_back(line[respBufferScan_]);
    ++respBufferScan_;
  }
}

std::uint32_t VStream::readNumberFromResponse() {
  scanSpaces();
  const std::string_view line = responseLine();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  while (respBufferScan_ < line.size() && line[respBufferScan_] >= '0' &&
         line[respBufferScan_] <= '9') {
    // The value is clamped at every digit, so the 64-bit value cannot overflow: "99999999999"
    // gives 4294967295, and all its digits are consumed.
    value = std::min<std::uint64_t>(
        value * 10 + static_cast<std::uint64_t>(line[respBufferScan_] - '0'), kMax);
    ++respBufferScan_;
  }
  return static_cast<std::uint32_t>(value);
}

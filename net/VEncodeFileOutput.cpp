#include "net/VEncodeFileOutput.h"

#include <algorithm>
#include <cstring>

namespace {

// How many bytes from the start of `bytes` (of `length`) come before the first CR or LF.
std::size_t LineRun(const char* bytes, std::size_t length) {
  const void* cr = std::memchr(bytes, '\r', length);
  const std::size_t untilCR =
      cr != nullptr ? static_cast<std::size_t>(static_cast<const char*>(cr) - bytes) : length;
  const void* lf = std::memchr(bytes, '\n', untilCR);
  return lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes) : untilCR;
}

}  // namespace

std::size_t EncodeFileOutput(std::string_view source, std::size_t& position, char* destination,
                             std::size_t destinationSize, int& endOfLineState, bool* inBody,
                             int* lineBudget) {
  std::size_t out = 0;
  if (lineBudget != nullptr && *lineBudget <= 0)
    return 0;
  while (position < source.size() && out + 2 <= destinationSize) {
    if (endOfLineState == kEncodeMidLine) {
      // The rest of a line up to its end goes out unchanged, as one copy (a 1 MB message is
      // mostly such runs); the room for a line end's two bytes stays.
      const std::size_t run = LineRun(
          source.data() + position, std::min(source.size() - position, destinationSize - out - 1));
      if (run > 0) {
        std::memcpy(destination + out, source.data() + position, run);
        out += run;
        position += run;
        continue;
      }
    }
    const char byte = source[position];
    if (endOfLineState == kEncodeAfterCR) {
      endOfLineState = kEncodeLineStart;
      if (byte == '\n') {
        ++position;
        continue;
      }
    }
    if (endOfLineState == kEncodeLineStart) {
      endOfLineState = kEncodeMidLine;
      if ((byte == '\r' || byte == '\n') && inBody != nullptr && !*inBody)
        *inBody = true;
      if (byte == '.')
        destination[out++] = '.';
    }
    ++position;
    if (byte != '\r' && byte != '\n') {
      destination[out++] = byte;
      continue;
    }
    destination[out++] = '\r';
    destination[out++] = '\n';
    endOfLineState = byte == '\r' ? kEncodeAfterCR : kEncodeLineStart;
    if (inBody != nullptr && !*inBody)
      continue;  // header lines are not counted
    if (lineBudget != nullptr && --*lineBudget <= 0)
      break;
  }
  return out;
}

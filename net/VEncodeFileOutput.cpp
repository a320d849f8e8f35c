#include "net/VEncodeFileOutput.h"

std::size_t EncodeFileOutput(std::string_view source, std::size_t& position, char* destination,
                             std::size_t destinationSize, int& endOfLineState, bool* inBody,
                             int* lineBudget) {
  std::size_t out = 0;
  if (lineBudget != nullptr && *lineBudget <= 0)
    return 0;
  while (position < source.size() && out + 2 <= destinationSize) {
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

// The session line reader and command scanner of VStream, fed over a connected socket pair:
// the lines read are exactly the bytes between line feeds without their CRs, however the
// input buffer splits them, and every scanner step keeps its position inside the line and
// agrees with what it reports.
//
// Input: one byte for the input buffer size (1 to 16 bytes, so lines are split at every
// offset), one for the first line buffer size, one for the number of scanner steps, the
// steps, then the bytes the client sends.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "net/VSocket.h"
#include "net/VStream.h"

namespace {

constexpr std::size_t kMaxSent = 60000;  // stays below the socket buffer: no writer thread
constexpr std::array<std::string_view, 12> kKeywords = {
    "MAIL", "FROM:", "RCPT", "TO:", "DATA", "USER", "PASS", "APOP", "TOP", "<", "a1", ""};
constexpr std::string_view kSymbols = " <>:@=0aA";

// A stream whose connection and buffers are set up by the fuzzer instead of a dispatcher.
class FuzzStream : public VStream {
 public:
  void attach(VSocket socket, std::size_t readSize, std::size_t respSize) {
    setSocket(std::move(socket));
    readBuffer_.assign(readSize, 0);
    readBufferSize_ = readSize;
    respBuffer_.assign(respSize, 0);
    respBufferSize_ = respSize;
  }
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsAlphaNumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return Lower(a) == Lower(b); });
}
std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

// The lines a reader must give for `sent`: split at LF, CRs dropped, an unfinished last
// line not given.
std::vector<std::string> ExpectedLines(std::string_view sent) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : sent) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  return lines;
}

void ScanStep(FuzzStream& s, std::uint8_t step) {
  const std::string line(s.responseLine());
  const std::string before(s.restOfResponse());
  const std::string_view afterBlanks = SkipBlanks(before);
  const std::uint8_t arg = step / 6;
  switch (step % 6) {
    case 0: {
      const char c = s.scanSpaces();
      FuzzCheck(s.restOfResponse() == afterBlanks, "scanSpaces stopped elsewhere", line);
      FuzzCheck(c == (afterBlanks.empty() ? 0 : afterBlanks.front()), "scanSpaces char", line);
      break;
    }
    case 1: {
      const char symbol = kSymbols[arg % kSymbols.size()];
      const bool found = s.checkSymbol(symbol);
      const bool expected = !afterBlanks.empty() && afterBlanks.front() == symbol;
      FuzzCheck(found == expected, "checkSymbol answer", line);
      if (found) {
        FuzzCheck(s.restOfResponse() == afterBlanks.substr(1), "checkSymbol position", line);
      }
      break;
    }
    case 2:
    case 3: {
      const std::string_view keyword = kKeywords[arg % kKeywords.size()];
      const bool spaced = step % 6 == 2;
      const bool found = spaced ? s.checkKey(keyword) : s.checkKeyNoSpace(keyword);
      // With the blanks skipped after it, a keyword ending in a letter or digit needs a
      // word boundary: "MAIL" must not match "MAILFROM:".
      const bool boundaryMissing = spaced && !keyword.empty() && IsAlphaNumeric(keyword.back()) &&
                                   afterBlanks.size() > keyword.size() &&
                                   IsAlphaNumeric(afterBlanks[keyword.size()]);
      FuzzCheck(found == (StartsNoCase(afterBlanks, keyword) && !boundaryMissing), "keyword answer",
                line);
      if (!found) {
        FuzzCheck(s.restOfResponse().size() >= afterBlanks.size(), "failed check moved on", line);
        break;
      }
      FuzzCheck(StartsNoCase(afterBlanks, keyword), "keyword found where it is not", line);
      const std::string_view rest = afterBlanks.substr(keyword.size());
      FuzzCheck(s.restOfResponse() == (spaced ? SkipBlanks(rest) : rest), "keyword position", line);
      break;
    }
    case 4: {
      std::string word = "stale";
      s.readStringFromResponse(word);
      const std::string_view full =
          afterBlanks.substr(0, std::min(afterBlanks.size(), afterBlanks.find_first_of(" \t")));
      FuzzCheck(word == full.substr(0, VStream::kResponseWordMax), "word read wrongly", line);
      FuzzCheck(s.restOfResponse() == afterBlanks.substr(full.size()), "word position", line);
      break;
    }
    default: {
      std::uint64_t value = 0;
      std::size_t digits = 0;
      while (digits < afterBlanks.size() && afterBlanks[digits] >= '0' &&
             afterBlanks[digits] <= '9') {
        value = std::min<std::uint64_t>(
            value * 10 + static_cast<std::uint64_t>(afterBlanks[digits] - '0'),
            std::numeric_limits<std::uint32_t>::max());
        ++digits;
      }
      FuzzCheck(s.readNumberFromResponse() == value, "number read wrongly", line);
      FuzzCheck(s.restOfResponse() == afterBlanks.substr(digits), "number position", line);
      break;
    }
  }
  FuzzCheck(s.responseLine() == line, "the scanner changed the line", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = FuzzText(data, size);
  const std::size_t readSize = 1 + TakeFuzzByte(input) % 16;
  const std::size_t respSize = 2 + TakeFuzzByte(input) % 64;
  std::vector<std::uint8_t> steps(TakeFuzzByte(input) % 16);
  for (std::uint8_t& step : steps) {
    step = TakeFuzzByte(input);
  }
  const std::string_view sent = input.substr(0, std::min(input.size(), kMaxSent));

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return 0;
  }
  VSocket client(ends[0]);
  FuzzStream stream;
  stream.attach(VSocket(ends[1]), readSize, respSize);
  std::size_t put = 0;
  while (put < sent.size()) {
    const ssize_t n =
        send(client.get(), sent.data() + put, sent.size() - put, MSG_DONTWAIT | MSG_NOSIGNAL);
    FuzzCheck(n > 0, "socket pair refused the input");
    put += static_cast<std::size_t>(n);
  }
  shutdown(client.get(), SHUT_WR);

  const std::vector<std::string> expected = ExpectedLines(sent);
  std::size_t count = 0;
  while (stream.readResponse(1)) {
    FuzzCheck(count < expected.size(), "more lines than were sent", sent);
    FuzzCheck(stream.responseLine() == expected[count], "line read wrongly", sent);
    for (const std::uint8_t step : steps) {
      ScanStep(stream, step);
    }
    ++count;
  }
  FuzzCheck(count == expected.size() && !stream.lineTooLong(), "lines lost", sent);
  return 0;
}

// The delivery client's reply reader: the stream's line reader over a connected socket pair,
// then the reply line parser, as the SMTP client reads a remote server's replies.
//
// Well-formed: a multi-line reply composed from a fuzzed code and fuzzed lines of text,
// sent through read buffers of a fuzzed size, is read back as exactly those lines, each
// with the code, all but the last continued; the texts re-joined give the texts sent.
//
// Any bytes: every line read gives a code of at most three digits and a text that is the
// line's end, with only the digits and one character between them; a reply ends at the
// first line that is not continued.
//
// Input: one byte for the read buffer size, one choosing the test, then two bytes of code
// and the texts separated by LF (well-formed), or the bytes the server sends (any bytes).

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "net/VSocket.h"
#include "net/VStream.h"
#include "smtp/VSMTPReply.h"

namespace {

constexpr std::size_t kMaxSent = 60000;  // stays below the socket buffer: no writer thread

class FuzzStream : public VStream {
 public:
  void attach(VSocket socket, std::size_t readSize) {
    setSocket(std::move(socket));
    readBuffer_.assign(readSize, 0);
    readBufferSize_ = readSize;
    respBuffer_.assign(256, 0);  // grows up to the stream's line limit
    respBufferSize_ = respBuffer_.size();
  }
};

// A stream that has been sent `sent` by the far end, which then closed its side.
bool Connect(FuzzStream& stream, VSocket& far, std::string_view sent, std::size_t readSize) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return false;
  }
  far = VSocket(ends[0]);
  stream.attach(VSocket(ends[1]), readSize);
  std::size_t put = 0;
  while (put < sent.size()) {
    const ssize_t n =
        send(far.get(), sent.data() + put, sent.size() - put, MSG_DONTWAIT | MSG_NOSIGNAL);
    FuzzCheck(n > 0, "socket pair refused the input");
    put += static_cast<std::size_t>(n);
  }
  shutdown(far.get(), SHUT_WR);
  return true;
}

void CheckComposedReply(std::string_view input, std::size_t readSize) {
  const int code = 100 + (TakeFuzzByte(input) * 256 + TakeFuzzByte(input)) % 900;
  std::vector<std::string> texts;
  std::string text;
  for (const char c : input.substr(0, kMaxSent / 2)) {
    if (c == '\n') {
      texts.push_back(text);
      text.clear();
    } else if (c != '\r') {
      text += c;
    }
  }
  texts.push_back(text);
  std::string sent;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sent += std::to_string(code) + (i + 1 < texts.size() ? "-" : " ") + texts[i] + "\r\n";
  }
  if (sent.size() > kMaxSent) {
    return;
  }
  FuzzStream stream;
  VSocket far;
  if (!Connect(stream, far, sent, readSize)) {
    return;
  }
  std::string joined;
  std::size_t lines = 0;
  for (;;) {
    if (!stream.readResponse(1)) {
      // Only a line beyond the stream's limit may stop a well-formed reply.
      FuzzCheck(stream.lineTooLong(), "a well-formed reply was not read", sent);
      return;
    }
    const VSMTPReplyLine reply = ParseSMTPReplyLine(stream.responseLine());
    FuzzCheck(reply.code == code, "a line lost the reply's code", sent);
    FuzzCheck(lines < texts.size(), "more lines than were sent", sent);
    if (lines > 0) {
      joined += '\n';
    }
    joined.append(reply.text);
    ++lines;
    if (!reply.continued) {
      break;
    }
  }
  FuzzCheck(lines == texts.size(), "the reply ended early", sent);
  std::string expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    expected += (i > 0 ? "\n" : "") + texts[i];
  }
  FuzzCheck(joined == expected, "the texts re-joined differ", sent);
}

void CheckAnyBytes(std::string_view sent, std::size_t readSize) {
  FuzzStream stream;
  VSocket far;
  if (!Connect(stream, far, sent.substr(0, kMaxSent), readSize)) {
    return;
  }
  while (stream.readResponse(1)) {
    const std::string_view line = stream.responseLine();
    const VSMTPReplyLine reply = ParseSMTPReplyLine(line);
    FuzzCheck(reply.code >= 0 && reply.code <= 999, "a code beyond three digits", line);
    std::size_t digits = 0;
    while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') {
      ++digits;
    }
    FuzzCheck(reply.code == (digits == 0 ? 0 : std::stoi(std::string(line.substr(0, digits)))),
              "the code is not the leading digits", line);
    const std::size_t textStart = std::min(line.size(), digits + 1);
    FuzzCheck(reply.text == line.substr(textStart), "the text is not the rest of the line", line);
    FuzzCheck(reply.continued == (digits < line.size() && line[digits] == '-'),
              "continued without a '-' after the code", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = FuzzText(data, size);
  const std::size_t readSize = 1 + TakeFuzzByte(input) % 16;
  if (TakeFuzzByte(input) % 2 == 0) {
    CheckComposedReply(input, readSize);
  } else {
    CheckAnyBytes(input, readSize);
  }
  return 0;
}

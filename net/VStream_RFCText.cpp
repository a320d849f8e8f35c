// Receiving message text in the dot-terminated form of the SMTP DATA command.
//
// The message ends only at CR LF "." CR LF. A "." line reached after a bare LF, or ended by a
// bare LF, is message data: a receiver that also accepted bare LF endings would see a
// different end of message than a relay in front of it, and a peer could smuggle a second
// message past that relay.

#include "net/VStream.h"

#include <ctime>
#include <string>
#include <string_view>

#include "core/VServer.h"
#include "net/VRFCTextSink.h"
#include "queue/VRFC822.h"

namespace {

constexpr std::string_view kCRLF = "\r\n";

// Stores what the reception produces, honouring the byte limit and remembering failures.
class VRFCTextWriter {
 public:
  VRFCTextWriter(VRFCTextSink& file, std::uint64_t byteLimit) : file_(file), limit_(byteLimit) {}

  void write(std::string_view bytes) {
    if (bytes.empty() || tooLarge_ || failed_)
      return;
    if (limit_ > 0 && stored_ + bytes.size() > limit_) {
      tooLarge_ = true;  // keep reading to the end, store nothing more
      return;
    }
    if (!file_.writeBuffer(bytes.data(), bytes.size())) {
      failed_ = true;
      return;
    }
    stored_ += bytes.size();
  }

  bool failed() const { return failed_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  VRFCTextSink& file_;
  std::uint64_t limit_;
  std::uint64_t stored_ = 0;
  bool tooLarge_ = false;
  bool failed_ = false;
};

// The header section: notes which of the two required headers it has, and adds the
// missing ones once, where the headers end.
class VHeaderTracker {
 public:
  bool inHeaders() const { return inHeaders_; }

  // Looks at the start of a physical line while in the headers; ends the headers (writing
  // the missing lines, and an empty line when the ending line is not one) when it is not a
  // header line.
  void examine(std::string_view line, VRFCTextWriter& out, std::uint64_t messageNumber) {
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (continuation)
      return;
    if (line.empty() || line.find(':') == std::string_view::npos) {
      finish(out, messageNumber);
      if (!line.empty())
        out.write(kCRLF);
      return;
    }
    if (HasRFCKey(line, tRFCDate))
      hasDate_ = true;
    if (HasRFCKey(line, tRFCMessageID))
      hasMessageID_ = true;
  }

  // Ends the headers, adding what is missing.
  void finish(VRFCTextWriter& out, std::uint64_t messageNumber) {
    if (!inHeaders_)
      return;
    inHeaders_ = false;
    if (!hasDate_) {
      const auto now = static_cast<std::uint32_t>(std::time(nullptr));
      out.write(ComposeDateHeader(now, localTimeDelta.load(std::memory_order_relaxed)));
    }
    if (!hasMessageID_)
      out.write(ComposeMessageIDHeader(messageNumber, ServerDomainName));
  }

 private:
  bool inHeaders_ = true;
  bool hasDate_ = false;
  bool hasMessageID_ = false;
};

}  // namespace

int VStream::nextInputByte() {
  if (readBufferScan_ >= inReadBuffer_ && readIntoBuffer(kRFCInputTimeOut) != 1)
    return -1;
  return static_cast<unsigned char>(readBuffer_[readBufferScan_++]);
}

VRFCInputResult VStream::decodeRFCInput(VRFCTextSink& file, std::uint64_t byteLimit) {
  VRFCTextWriter out(file, byteLimit);
  VHeaderTracker headers;
  // Long lines are stored in pieces of this size; the next piece continues the same line.
  const std::size_t pieceMax = respBufferSize_ > 4 ? respBufferSize_ - 2 : 2;
  std::string line;
  line.reserve(pieceMax);
  bool continuation = false;  // the current piece continues a physical line
  bool afterCRLF = true;      // the previous line ended with CR LF (the DATA line did)

  for (;;) {
    line.clear();
    bool sawCR = false;  // the byte before the LF was a CR
    bool endedByLF = false;
    while (line.size() < pieceMax) {
      const int byte = nextInputByte();
      if (byte < 0)
        return VRFCInputResult::kInputEnded;
      if (byte == '\n') {
        endedByLF = true;
        break;
      }
      if (byte == '\r') {
        sawCR = true;  // a CR is never stored; one before the LF makes a proper line end
        continue;
      }
      sawCR = false;
      line.push_back(static_cast<char>(byte));
    }

    std::string_view text = line;
    if (!continuation) {
      if (text == "." && afterCRLF && endedByLF && sawCR)
        break;
      // Undo dot-stuffing; a lone "." that did not end the message is kept as it is.
      if (text.size() > 1 && text[0] == '.')
        text.remove_prefix(1);
      if (headers.inHeaders())
        headers.examine(text, out, file.messageNumber());
    }
    out.write(text);
    if (endedByLF) {
      out.write(kCRLF);
      afterCRLF = sawCR;
    }
    continuation = !endedByLF;
  }

  // A message without a line ending its headers still gets the two headers.
  headers.finish(out, file.messageNumber());
  if (out.failed())
    return VRFCInputResult::kWriteFailed;
  if (out.tooLarge())
    return VRFCInputResult::kTooLarge;
  return VRFCInputResult::kComplete;
}

// Receiving message text in the dot-terminated form of the SMTP DATA command.
//
// The message ends only at CR LF "." CR LF. A "." line reached after a bare LF or a lone CR,
// or ended by one, is message data: a receiver that also accepted other line endings would
// see a different end of message than a relay in front of it, and a peer could smuggle a
// second message past that relay. A lone CR is never dropped either (dropping it turned
// "CR LF CR . CR LF" into an end line); it is stored as a line end, as a bare LF is.

#include "net/VStream.h"

#include <ctime>
#include <string>
#include <string_view>

#include "core/VServer.h"
#include "net/VRFCTextSink.h"
#include "queue/VRFC822.h"

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kReceivedKey = "Received";

// How a physical line of the text ended. Every kind is stored as CR LF (stored text has
// CR LF line ends only, and a lone CR would be read back as a line end by the writers of
// dot-terminated output), but only CR LF counts for the end of the message.
enum class VLineEnd { kNone, kCarriageReturnLineFeed, kBareLF, kLoneCR };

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
    if (HasRFCKey(line, kReceivedKey))
      ++receivedHeaders_;
  }

  std::uint32_t receivedHeaders() const { return receivedHeaders_; }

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
  std::uint32_t receivedHeaders_ = 0;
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
  VLineEnd previousEnd = VLineEnd::kCarriageReturnLineFeed;  // the DATA line ended with CR LF

  for (;;) {
    line.clear();
    VLineEnd end = VLineEnd::kNone;
    while (line.size() < pieceMax) {
      const int byte = nextInputByte();
      if (byte < 0)
        return VRFCInputResult::kInputEnded;
      if (byte == '\n') {
        end = VLineEnd::kBareLF;
        break;
      }
      if (byte == '\r') {
        const int next = nextInputByte();
        if (next < 0)
          return VRFCInputResult::kInputEnded;
        if (next == '\n') {
          end = VLineEnd::kCarriageReturnLineFeed;
        } else {
          --readBufferScan_;  // the byte after a lone CR starts the next line
          end = VLineEnd::kLoneCR;
        }
        break;
      }
      line.push_back(static_cast<char>(byte));
    }

    std::string_view text = line;
    if (!continuation) {
      if (text == "." && previousEnd == VLineEnd::kCarriageReturnLineFeed &&
          end == VLineEnd::kCarriageReturnLineFeed)
        break;
      // Undo dot-stuffing. A sender stuffs only what follows a line end; text after a lone
      // CR is inside one of its lines and is kept as it came. A lone "." that did not end
      // the message is kept as it is.
      if (text.size() > 1 && text[0] == '.' && previousEnd != VLineEnd::kLoneCR)
        text.remove_prefix(1);
      if (headers.inHeaders())
        headers.examine(text, out, file.messageNumber());
    }
    out.write(text);
    if (end != VLineEnd::kNone) {
      out.write(kCRLF);
      previousEnd = end;
    }
    continuation = end == VLineEnd::kNone;
  }

  // A message without a line ending its headers still gets the two headers.
  headers.finish(out, file.messageNumber());
  receivedHeaders_ = headers.receivedHeaders();
  if (out.failed())
    return VRFCInputResult::kWriteFailed;
  if (out.tooLarge())
    return VRFCInputResult::kTooLarge;
  return VRFCInputResult::kComplete;
}

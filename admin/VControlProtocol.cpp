/*
 * Turns control requests and replies into length-prefixed byte strings and back. The decoders are
 * called again on the whole buffer each time more bytes arrive. A short buffer gives kNeedMore and
 * nothing is kept. Each length is checked against its limit as soon as its four bytes are there,
 * before the bytes it announces are awaited. Encoding a reply cuts each text to kReplyTextMax, so
 * the texts EncodeReply writes stay within DecodeReply's text limit.
 */
#include "admin/VControlProtocol.h"

namespace {

constexpr std::size_t kLengthSize = 4;
constexpr const char* tCutNote = "\n[zelmora-admin: the rest of this text was cut]\n";

void AppendLength(std::string& out, std::size_t length) {
  // Lengths go out as 32 bits, most significant byte first: 300 becomes 00 00 01 2C.
  const auto value = static_cast<std::uint32_t>(length);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

void AppendField(std::string& out, std::string_view field) {
  AppendLength(out, field.size());
  out.append(field);
}

std::string CutText(std::string_view text) {
  if (text.size() <= VControlProtocol::kReplyTextMax) {
    return std::string(text);
  }
  // The kept prefix plus the note is exactly kReplyTextMax bytes, so the cut text still passes
  // DecodeReply's limit. A text 10 bytes over the limit loses those 10 bytes plus the note's
  // length.
  const std::string_view note(tCutNote);
  return std::string(text.substr(0, VControlProtocol::kReplyTextMax - note.size())) +
         std::string(note);
}

// Reads the fields of a message one after the other; each read says whether the bytes were
// there (false: more are needed) and refuses a length above its limit as soon as the length
// itself has arrived.
class VFieldReader {
 public:
  explicit VFieldReader(std::string_view bytes) : rest_(bytes) {}

  bool readLength(std::uint32_t& value) {
    // With fewer than four bytes nothing is consumed, and the caller reports kNeedMore.
    if (rest_.size() < kLengthSize) {
      return false;
    }
    value = 0;
    for (std::size_t i = 0; i < kLengthSize; ++i) {
      value = (value << 8) | static_cast<unsigned char>(rest_[i]);
    }
    rest_.remove_prefix(kLengthSize);
    return true;
  }

  // `tooLong` is set when the field's length passes `max`.
  bool readField(std::string& field, std::size_t max, bool& tooLong) {
    std::uint32_t length = 0;
    if (!readLength(length)) {
      return false;
    }
    // This check comes before the field's bytes are awaited, so a claim of 0xFFFFFFF0 is refused
    // from its four length bytes alone.
    if (length > max) {
      tooLong = true;
      return false;
    }
    if (rest_.size() < length) {
      return false;
    }
    field.assign(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return true;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

template <typename T>
VControlProtocol::Decoded<T> Refused(std::string text) {
  VControlProtocol::Decoded<T> decoded;
  decoded.progress = VControlProtocol::Progress::kRefused;
  decoded.error = std::move(text);
  return decoded;
}

}  // namespace

std::string VControlProtocol::EncodeRequest(const VControlRequest& request) {
  std::string out;
  AppendLength(out, request.arguments.size());
  for (const std::string& argument : request.arguments) {
    AppendField(out, argument);
  }
  AppendField(out, request.input);
  return out;
}

VControlProtocol::Decoded<VControlRequest> VControlProtocol::DecodeRequest(std::string_view bytes) {
  using Result = Decoded<VControlRequest>;
  // The whole-buffer limit is checked first, so a buffer one byte past kRequestMax is refused
  // whatever its fields say.
  if (bytes.size() > kRequestMax) {
    return Refused<VControlRequest>("the request is longer than " + std::to_string(kRequestMax) +
                                    " bytes");
  }
  VFieldReader reader(bytes);
  std::uint32_t count = 0;
  if (!reader.readLength(count)) {
    return Result{};
  }
  // At least one argument is required, since the command word comes first.
  if (count == 0 || count > kArgumentsMax) {
    return Refused<VControlRequest>("a request has 1 to " + std::to_string(kArgumentsMax) +
                                    " arguments, not " + std::to_string(count));
  }
  Result result;
  bool tooLong = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string argument;
    // tooLong separates a refused argument from one whose bytes have not all arrived; the second
    // case returns an empty Result, which is kNeedMore.
    if (!reader.readField(argument, kArgumentMax, tooLong)) {
      return tooLong ? Refused<VControlRequest>("an argument is longer than " +
                                                std::to_string(kArgumentMax) + " bytes")
                     : Result{};
    }
    result.message.arguments.push_back(std::move(argument));
  }
  if (!reader.readField(result.message.input, kInputMax, tooLong)) {
    return tooLong ? Refused<VControlRequest>("the input is longer than " +
                                              std::to_string(kInputMax) + " bytes")
                   : Result{};
  }
  // Only one request is read per connection, so any byte after the input makes the message
  // malformed.
  if (!reader.atEnd()) {
    return Refused<VControlRequest>("bytes follow the end of the request");
  }
  result.progress = Progress::kComplete;
  return result;
}

std::string VControlProtocol::EncodeReply(const VControlReply& reply) {
  std::string out;
  // The exit code travels in a length-sized slot, as four big-endian bytes.
  AppendLength(out, static_cast<std::uint32_t>(reply.exitCode));
  AppendField(out, CutText(reply.out));
  AppendField(out, CutText(reply.err));
  return out;
}

VControlProtocol::Decoded<VControlReply> VControlProtocol::DecodeReply(std::string_view bytes) {
  using Result = Decoded<VControlReply>;
  VFieldReader reader(bytes);
  std::uint32_t code = 0;
  if (!reader.readLength(code)) {
    return Result{};
  }
  // Exit codes run from 0 to 255. A buffer starting 00 00 01 00 is refused before either text is
  // read.
  if (code > 255) {
    return Refused<VControlReply>("the reply holds no exit code");
  }
  Result result;
  result.message.exitCode = static_cast<int>(code);
  bool tooLong = false;
  if (!reader.readField(result.message.out, kReplyTextMax, tooLong) ||
      !reader.readField(result.message.err, kReplyTextMax, tooLong)) {
    // Both texts share the kReplyTextMax limit and a single refusal text.
    return tooLong ? Refused<VControlReply>("the reply is too long") : Result{};
  }
  if (!reader.atEnd()) {
    return Refused<VControlReply>("bytes follow the end of the reply");
  }
  result.progress = Progress::kComplete;
  return result;
}

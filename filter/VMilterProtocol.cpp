/*
 * Encodes the commands a mail server sends to a mail filter and parses the filter's answers; the
 * only state kept is VMilterPacketReader's current packet. Outgoing data is built with
 * AppendNumber and AppendString and then framed by EncodeMilterPacket. Incoming bytes go through
 * VMilterPacketReader::feed until complete(), and command() and data() are then passed to
 * ParseMilterNegotiation or ParseMilterReply. Those parsers walk the data with VDataReader and
 * refuse missing or trailing bytes. Parsed changes are then vetted by CheckMilterChange and priced
 * by MilterChangeCost, and IsMilterReplyText guards reply-code text.
 */
#include "filter/VMilterProtocol.h"

#include <algorithm>

namespace {

// Writes the value as four bytes, most significant first (network order): 0x1FF becomes 00 00 01
// FF.
void AppendNumber(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xFF);
  out += static_cast<char>((value >> 16) & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// Copies the text and ends it with NUL; a NUL already inside `text` would split it into two
// strings for whoever reads it.
void AppendString(std::string& out, std::string_view text) {
  out.append(text);
  out += '\0';
}

// Reads the packet data front to back.
class VDataReader {
 public:
  // The reader only views `data`, so the buffer must outlive it; each successful read removes its
  // bytes from the front.
  explicit VDataReader(std::string_view data) : data_(data) {}
  // Big-endian four-byte number. With fewer than four bytes left it returns none and consumes
  // nothing, so the bytes are still there for a later read.
  std::optional<std::uint32_t> number() {
    if (data_.size() < 4) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value = (value << 8) | static_cast<unsigned char>(data_[static_cast<std::size_t>(i)]);
    }
    data_.remove_prefix(4);
    return value;
  }
  // A NUL-ended string; none when the NUL is missing.
  std::optional<std::string> string() {
    // The NUL is consumed along with the text but not returned; an empty string before the NUL is
    // a valid result.
    const std::size_t end = data_.find('\0');
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    std::string text(data_.substr(0, end));
    data_.remove_prefix(end + 1);
    return text;
  }
  bool atEnd() const { return data_.empty(); }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

// Error text naming the reply letter, used for every known letter whose data does not fit its
// layout.
VStatus Malformed(char command) {
  return VStatus::Error(std::string("malformed filter reply '") + command + "'");
}

// Name NUL value NUL, with nothing after.
bool ReadNameValue(VDataReader& reader, VMilterReply& reply) {
  // Both strings are read before the check. An empty value passes; a missing string, an empty name
  // or any byte after the second NUL fails.
  std::optional<std::string> name = reader.string();
  std::optional<std::string> value = reader.string();
  if (!name || !value || name->empty() || !reader.atEnd()) {
    return false;
  }
  reply.name = std::move(*name);
  reply.value = std::move(*value);
  return true;
}

// Address NUL, optionally parameters NUL (with `withArgs`), nothing after.
bool ReadAddress(VDataReader& reader, VMilterReply& reply, bool withArgs) {
  // An empty address is refused. With `withArgs` the parameter string is optional, but any bytes
  // after the address must form exactly one NUL-ended string. Without it, any trailing byte makes
  // the final atEnd() check fail.
  std::optional<std::string> address = reader.string();
  if (!address || address->empty()) {
    return false;
  }
  reply.text = std::move(*address);
  if (withArgs && !reader.atEnd()) {
    std::optional<std::string> args = reader.string();
    if (!args) {
      return false;
    }
    reply.value = std::move(*args);
  }
  return reader.atEnd();
}

// Maps the letters whose replies carry no data to their kind. For any other letter it leaves
// `kind` untouched and returns false, so the caller goes on to the letters that carry data.
bool ReadSimple(char command, VMilterReply::Kind& kind) {
  using Kind = VMilterReply::Kind;
  switch (command) {
    case 'a':
      kind = Kind::kAccept;
      return true;
    case 'c':
      kind = Kind::kContinue;
      return true;
    case 'r':
      kind = Kind::kReject;
      return true;
    case 't':
      kind = Kind::kTempFail;
      return true;
    case 'd':
      kind = Kind::kDiscard;
      return true;
    case 's':
      kind = Kind::kSkip;
      return true;
    case 'p':
      kind = Kind::kProgress;
      return true;
    case '4':
      kind = Kind::kShutdown;
      return true;
    case 'f':
      kind = Kind::kConnectionFail;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Lists every kind that ends a stage, kReplyCode included. kProgress and the change kinds fall to
// default, so a kind is non-final until it is listed here.
bool VMilterReply::isFinal() const {
  switch (kind) {
    case Kind::kAccept:
    case Kind::kContinue:
    case Kind::kReject:
    case Kind::kTempFail:
    case Kind::kDiscard:
    case Kind::kReplyCode:
    case Kind::kSkip:
    case Kind::kShutdown:
    case Kind::kConnectionFail:
      return true;
    default:
      return false;
  }
}

// Anything neither final nor progress, so kQuarantine counts as a modification along with the
// header, envelope and body changes.
bool VMilterReply::isModification() const {
  return !isFinal() && kind != Kind::kProgress;
}

// ---- Framing ---------------------------------------------------------------------------

std::string EncodeMilterPacket(char command, std::string_view data) {
  // The length field counts the command letter plus the data, hence the +1. A header packet with
  // 11 data bytes gets length 12 (00 00 00 0C) and is 16 bytes in all.
  std::string packet;
  packet.reserve(data.size() + 5);
  AppendNumber(packet, static_cast<std::uint32_t>(data.size() + 1));
  packet += command;
  packet.append(data);
  return packet;
}

// Reads the four length bytes first, possibly across several calls, then copies at most as many
// bytes as the packet still lacks. Bytes of a following packet stay with the caller, and the
// return value tells the caller how far to advance.
std::size_t VMilterPacketReader::feed(std::string_view input) {
  std::size_t taken = 0;
  while (lengthRead_ < 4 && taken < input.size()) {
    lengthBytes_[lengthRead_++] = static_cast<unsigned char>(input[taken++]);
    if (lengthRead_ == 4) {
      // data_ will hold the command letter and the data, so length_ is also the size complete()
      // waits for.
      length_ = (std::uint32_t{lengthBytes_[0]} << 24) | (std::uint32_t{lengthBytes_[1]} << 16) |
                (std::uint32_t{lengthBytes_[2]} << 8) | std::uint32_t{lengthBytes_[3]};
      // A zero length could not even carry a command letter. Once broken, the reader takes nothing
      // more until reset().
      if (length_ == 0 || length_ > kMilterPacketMax) {
        broken_ = true;
        return taken;
      }
    }
  }
  if (lengthRead_ < 4 || broken_) {
    return taken;
  }
  // Example: with length 12, 5 bytes already held and 20 offered, it takes 7 and returns taken
  // plus 7.
  const std::size_t wanted = std::min<std::size_t>(length_ - data_.size(), input.size() - taken);
  data_.append(input.substr(taken, wanted));
  return taken + wanted;
}

bool VMilterPacketReader::complete() const {
  // broken_ is checked first because a broken reader still has lengthRead_ at 4.
  return !broken_ && lengthRead_ == 4 && data_.size() == length_;
}

// Must be called after each complete packet; without it, feed keeps returning zero because no data
// bytes are wanted.
void VMilterPacketReader::reset() {
  lengthRead_ = 0;
  length_ = 0;
  data_.clear();
  broken_ = false;
}

// ---- Commands ------------------------------------------------------------------------------

std::string EncodeMilterNegotiation(std::uint32_t actions, std::uint32_t steps) {
  // Version, actions and steps, twelve bytes in all; the version sent is always kMilterVersion.
  std::string data;
  AppendNumber(data, kMilterVersion);
  AppendNumber(data, actions);
  AppendNumber(data, steps);
  return data;
}

std::string EncodeMilterConnect(std::string_view hostName, char family, std::uint16_t port,
                                std::string_view address) {
  // Host name, then the family letter, then for any family but 'U' the port as two big-endian
  // bytes and the NUL-ended address. Port 2525 becomes 09 DD.
  std::string data;
  AppendString(data, hostName);
  data += family;
  if (family != 'U') {
    data += static_cast<char>((port >> 8) & 0xFF);
    data += static_cast<char>(port & 0xFF);
    AppendString(data, address);
  }
  return data;
}

std::string EncodeMilterMacros(VMilterCommand command,
                               const std::vector<std::pair<std::string, std::string>>& macros) {
  // The first byte is the stage's command letter, followed by the name and value pairs; an empty
  // list yields just that letter.
  std::string data(1, static_cast<char>(command));
  for (const auto& [name, value] : macros) {
    AppendString(data, name);
    AppendString(data, value);
  }
  return data;
}

// An empty vector yields empty data.
std::string EncodeMilterStrings(const std::vector<std::string>& strings) {
  std::string data;
  for (const std::string& text : strings) {
    AppendString(data, text);
  }
  return data;
}

std::string EncodeMilterHeader(std::string_view name, std::string_view value) {
  std::string data;
  AppendString(data, name);
  AppendString(data, value);
  return data;
}

// ---- Replies ------------------------------------------------------------------------------

VResult<VMilterOptions> ParseMilterNegotiation(std::string_view data) {
  // Three numbers are required. Anything after them must be whole pairs of a stage number below
  // kMilterStages and a NUL-ended name list, and a stage given twice keeps the later list.
  VDataReader reader(data);
  VMilterOptions options;
  const std::optional<std::uint32_t> version = reader.number();
  const std::optional<std::uint32_t> actions = reader.number();
  const std::optional<std::uint32_t> steps = reader.number();
  if (!version || !actions || !steps) {
    return VStatus::Error("malformed filter negotiation");
  }
  // Versions from 2 up to kMilterVersion are accepted and stored in the options, so the caller
  // sees which one the filter speaks.
  if (*version < 2 || *version > kMilterVersion) {
    return VStatus::Error("the filter speaks protocol version " + std::to_string(*version));
  }
  options.version = *version;
  options.actions = *actions;
  options.steps = *steps;
  while (!reader.atEnd()) {
    const std::optional<std::uint32_t> stage = reader.number();
    std::optional<std::string> names = reader.string();
    if (!stage || !names || *stage >= kMilterStages) {
      return VStatus::Error("malformed macro list in the filter negotiation");
    }
    options.macroLists[*stage] = std::move(*names);
  }
  return options;
}

VResult<VMilterReply> ParseMilterReply(char command, std::string_view data) {
  using Kind = VMilterReply::Kind;
  VMilterReply reply;
  VDataReader reader(data);
  // The data-less replies are handled first; such a reply with anything other than empty data or a
  // single NUL is malformed.
  if (ReadSimple(command, reply.kind)) {
    // Some filters end even these with a NUL; anything more is garbage.
    if (!(data.empty() || data == std::string_view("\0", 1))) {
      return Malformed(command);
    }
    return reply;
  }
  bool ok = false;
  switch (command) {
    case 'y': {
      // The text must be the only string and pass IsMilterReplyText, so a code not starting with 4
      // or 5 is refused.
      reply.kind = Kind::kReplyCode;
      std::optional<std::string> text = reader.string();
      ok = text && reader.atEnd() && IsMilterReplyText(*text);
      if (ok) {
        reply.text = std::move(*text);
      }
      break;
    }
    case 'q': {
      reply.kind = Kind::kQuarantine;
      std::optional<std::string> reason = reader.string();
      ok = reason && reader.atEnd();
      if (ok) {
        reply.text = std::move(*reason);
      }
      break;
    }
    case 'h':
      reply.kind = Kind::kAddHeader;
      ok = ReadNameValue(reader, reply);
      break;
    case 'i':
    case 'm': {
      reply.kind = command == 'i' ? Kind::kInsertHeader : Kind::kChangeHeader;
      const std::optional<std::uint32_t> index = reader.number();
      ok = index && ReadNameValue(reader, reply);
      // index falls back to 0 when the number is missing, but then ok is false and the reply is
      // discarded.
      reply.index = index.value_or(0);
      break;
    }
    case 'e':
      reply.kind = Kind::kChangeFrom;
      ok = ReadAddress(reader, reply, true);
      break;
    case '+':
    case '2':
      // '+' carries the address alone; '2' may add a parameter string, which goes into value.
      reply.kind = Kind::kAddRecipient;
      ok = ReadAddress(reader, reply, command == '2');
      break;
    case '-':
      reply.kind = Kind::kDeleteRecipient;
      ok = ReadAddress(reader, reply, false);
      break;
    case 'b':
      reply.kind = Kind::kReplaceBody;
      // The body piece is taken as raw bytes, NULs included, with no reader checks.
      reply.value = std::string(data);
      ok = true;
      break;
    default:
      // An unknown letter gets its own error rather than Malformed.
      return VStatus::Error("unknown filter reply");
  }
  if (!ok) {
    return Malformed(command);
  }
  return reply;
}

// ---- Changes ------------------------------------------------------------------------------

bool IsMilterHeaderName(std::string_view name) {
  // Bytes 33 to 126 except the colon. A signed char makes bytes above 127 negative, so 8-bit names
  // fail as well.
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return c >= 33 && c <= 126 && c != ':'; });
}

bool IsMilterHeaderValue(std::string_view value) {
  // Walks each line end. A CR must be followed by LF, and the text after the LF or CR LF, up to
  // the next line end, must start with a blank or tab and contain a non-blank. "one\r\n two"
  // passes; "a\n" fails because the line after it is empty; "a\r" fails as a bare CR.
  std::size_t at = 0;
  while (true) {
    const std::size_t end = value.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      return true;
    }
    std::size_t next = end + 1;
    if (value[end] == '\r') {
      if (next >= value.size() || value[next] != '\n') {
        return false;  // a bare CR
      }
      ++next;
    }
    // The line after a fold starts with a blank and holds more than blanks.
    const std::size_t lineEnd = std::min(value.find_first_of("\r\n", next), value.size());
    const std::string_view line = value.substr(next, lineEnd - next);
    if (line.empty() || (line[0] != ' ' && line[0] != '\t') ||
        line.find_first_not_of(" \t") == std::string_view::npos) {
      return false;
    }
    // Continues from the start of the folded line, so that line's own ending is checked next.
    at = next;
  }
}

// Only header and envelope kinds are checked; kReplaceBody, kQuarantine and the final kinds pass
// unchanged.
VStatus CheckMilterChange(const VMilterReply& change) {
  using Kind = VMilterReply::Kind;
  switch (change.kind) {
    case Kind::kAddHeader:
    case Kind::kInsertHeader:
    case Kind::kChangeHeader:
      if (!IsMilterHeaderName(change.name)) {
        return VStatus::Error("the filter named a header field with characters no name may have");
      }
      if (!IsMilterHeaderValue(change.value)) {
        return VStatus::Error("the filter gave the header field '" + change.name +
                              "' a line end that is no fold");
      }
      return VStatus::OK();
    case Kind::kChangeFrom:
    case Kind::kAddRecipient:
    case Kind::kDeleteRecipient:
      if (std::any_of(change.text.begin(), change.text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return VStatus::Error("the filter gave an envelope address with a control character");
      }
      return VStatus::OK();
    default:
      return VStatus::OK();
  }
}

std::uint64_t MilterChangeCost(const VMilterReply& change) {
  // The sizeof term makes even an empty change cost something, so a byte budget also bounds the
  // number of empty changes.
  return sizeof(VMilterReply) + change.name.size() + change.value.size() + change.text.size();
}

bool IsMilterReplyText(std::string_view text) {
  // Texts shorter than a code or longer than 4096 bytes fail.
  if (text.size() < 3 || text.size() > 4096) {
    return false;
  }
  // Every line: the same code, then a blank or hyphen (the last line a blank or nothing).
  const std::string_view code = text.substr(0, 3);
  if ((code[0] != '4' && code[0] != '5') || code[1] < '0' || code[1] > '9' || code[2] < '0' ||
      code[2] > '9') {
    return false;
  }
  // Each line is compared with the first line's code. Lines are split at CR LF only, so any CR, LF
  // or NUL left inside a line fails. "451-a\r\n451 b" passes, and "550" alone passes with the
  // blank implied.
  std::string_view rest = text;
  while (true) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (line.substr(0, 3) != code) {
      return false;
    }
    for (const char c : line) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return false;
      }
    }
    const bool last = end == std::string_view::npos;
    // A line of exactly three characters is treated as if a blank followed; that suits only the
    // last line, so a three-character inner line fails.
    const char separator = line.size() > 3 ? line[3] : ' ';
    if (last ? separator != ' ' : separator != '-') {
      return false;
    }
    if (last) {
      return true;
    }
    rest.remove_prefix(end + 2);
  }
}

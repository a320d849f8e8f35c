#pragma once
// The mail filter protocol, version 6, as the mail server (the client) speaks it: the packet
// framing, the commands it sends and the replies and message changes a filter answers with.
// A packet is a 4-byte length in network order, a command letter and its data; the length
// counts the letter and the data. Strings in the data end with NUL.
// Pure: no sockets, no clock, no state beyond the values passed in, so each piece can be
// tested alone and the reply parser can be fed anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VStatus.h"

inline constexpr std::uint32_t kMilterVersion = 6;
// A packet longer than this is nonsense (the protocol's largest body chunk is 1 MB).
inline constexpr std::uint32_t kMilterPacketMax = 2 * 1024 * 1024;
// Body text goes out in chunks of at most this many bytes.
inline constexpr std::size_t kMilterChunkMax = 65535;

// Commands the server sends.
enum class VMilterCommand : char {
  kAbort = 'A',
  kBody = 'B',
  kConnect = 'C',
  kMacro = 'D',
  kEndOfMessage = 'E',
  kHelo = 'H',
  kQuitNewConnection = 'K',
  kHeader = 'L',
  kMail = 'M',
  kEndOfHeaders = 'N',
  kNegotiate = 'O',
  kQuit = 'Q',
  kRecipient = 'R',
  kData = 'T',
};

// What the filter may do to a message (negotiated "actions").
enum VMilterAction : std::uint32_t {
  kMilterAddHeaders = 0x01,
  kMilterChangeBody = 0x02,
  kMilterAddRecipient = 0x04,
  kMilterDeleteRecipient = 0x08,
  kMilterChangeHeaders = 0x10,
  kMilterQuarantine = 0x20,
  kMilterChangeFrom = 0x40,
  kMilterAddRecipientWithArgs = 0x80,
  kMilterSetMacroLists = 0x100,
};
inline constexpr std::uint32_t kMilterAllActions = 0x1FF;

// The steps the filter does not want or will not answer (negotiated "protocol").
enum VMilterStep : std::uint32_t {
  kMilterNoConnect = 0x1,
  kMilterNoHelo = 0x2,
  kMilterNoMail = 0x4,
  kMilterNoRecipient = 0x8,
  kMilterNoBody = 0x10,
  kMilterNoHeaders = 0x20,
  kMilterNoEndOfHeaders = 0x40,
  kMilterNoReplyHeader = 0x80,
  kMilterNoUnknown = 0x100,
  kMilterNoData = 0x200,
  kMilterSkip = 0x400,
  kMilterRejectedRecipients = 0x800,
  kMilterNoReplyConnect = 0x1000,
  kMilterNoReplyHelo = 0x2000,
  kMilterNoReplyMail = 0x4000,
  kMilterNoReplyRecipient = 0x8000,
  kMilterNoReplyData = 0x10000,
  kMilterNoReplyUnknown = 0x20000,
  kMilterNoReplyEndOfHeaders = 0x40000,
  kMilterNoReplyBody = 0x80000,
  kMilterHeaderLeadingSpace = 0x100000,
};
// Every step bit the server understands and offers; a filter asking for others is refused.
inline constexpr std::uint32_t kMilterOfferedSteps = 0x1FFFFF;

// The stages a filter may ask its own macro list for (SETSYMLIST), by index.
enum class VMilterStage : std::size_t {
  kConnect = 0,
  kHelo = 1,
  kMail = 2,
  kRecipient = 3,
  kData = 4,
  kEndOfMessage = 5,
  kEndOfHeaders = 6,
};
inline constexpr std::size_t kMilterStages = 7;

// The filter's answer to the negotiation.
struct VMilterOptions {
  std::uint32_t version = 0;
  std::uint32_t actions = 0;
  std::uint32_t steps = 0;
  // Macro names (blank-separated, braces as sent) per stage, when the filter asked for them.
  std::array<std::optional<std::string>, kMilterStages> macroLists;
};

// One reply or message change from the filter.
struct VMilterReply {
  enum class Kind {
    kAccept,
    kContinue,
    kReject,
    kTempFail,
    kDiscard,
    kReplyCode,  // text: the whole SMTP reply, e.g. "550 5.7.1 Spam"
    kSkip,
    kProgress,         // the filter is still working: wait on
    kQuarantine,       // text: the reason
    kAddHeader,        // name, value
    kInsertHeader,     // index, name, value
    kChangeHeader,     // index (1 = first header of that name), name, value (empty: delete)
    kChangeFrom,       // text: the new sender; value: its ESMTP parameters
    kAddRecipient,     // text; value: its ESMTP parameters (the "with arguments" form)
    kDeleteRecipient,  // text
    kReplaceBody,      // value: the next piece of the new body
    kShutdown,         // the filter is going away: as a temporary failure
    kConnectionFail,   // likewise
  };
  Kind kind = Kind::kContinue;
  std::uint32_t index = 0;
  std::string name;
  std::string value;
  std::string text;
  // Whether the reply ends a stage (the others are changes or progress).
  bool isFinal() const;
  // Whether it is a change that is only allowed in answer to the end of the message.
  bool isModification() const;
};

// ---- Framing ---------------------------------------------------------------------------

// A whole packet: length, command letter, data.
std::string EncodeMilterPacket(char command, std::string_view data);

// Collects the bytes of one packet as they arrive.
class VMilterPacketReader {
 public:
  // Takes bytes from `input`, at most those of the current packet; returns how many it took.
  std::size_t feed(std::string_view input);
  // Whether a whole packet is in; then command() and data() give it.
  bool complete() const;
  // Set when the length is 0 or above kMilterPacketMax: the stream is garbage.
  bool broken() const { return broken_; }
  char command() const { return data_.empty() ? '\0' : data_[0]; }
  std::string_view data() const { return std::string_view(data_).substr(1); }
  // Starts over for the next packet.
  void reset();

 private:
  std::array<unsigned char, 4> lengthBytes_{};
  std::size_t lengthRead_ = 0;
  std::uint32_t length_ = 0;
  std::string data_;
  bool broken_ = false;
};

// ---- Commands (data of the packets) ------------------------------------------------------

std::string EncodeMilterNegotiation(std::uint32_t actions, std::uint32_t steps);
// `family` is '4' (IPv4), '6', 'L' (a local socket) or 'U' (unknown: nothing after it).
std::string EncodeMilterConnect(std::string_view hostName, char family, std::uint16_t port,
                                std::string_view address);
// The macros of the stage named by `command`: "name" NUL "value" NUL for each.
std::string EncodeMilterMacros(VMilterCommand command,
                               const std::vector<std::pair<std::string, std::string>>& macros);
// Strings each ended by NUL (HELO name; MAIL and RCPT: the address, then each parameter).
std::string EncodeMilterStrings(const std::vector<std::string>& strings);
std::string EncodeMilterHeader(std::string_view name, std::string_view value);

// ---- Replies ------------------------------------------------------------------------------

// The filter's negotiation answer ('O'); an error text for anything else.
VResult<VMilterOptions> ParseMilterNegotiation(std::string_view data);
// A reply packet; an error text when its letter is unknown or its data malformed.
VResult<VMilterReply> ParseMilterReply(char command, std::string_view data);
// ---- Changes ------------------------------------------------------------------------------

// Whether `name` can name a header field: printable US-ASCII but the colon (RFC 5322 2.2).
bool IsMilterHeaderName(std::string_view name);
// Whether `value` can be a field body as it is stored: a line end in it (LF or CR LF, as
// filters fold) is a fold, followed by a blank or tab and more than blanks on its line; no CR
// or LF elsewhere. Anything else would end the field early, start a field of the filter's
// choice, or end the header block.
bool IsMilterHeaderValue(std::string_view value);
// Why a change cannot be made to a message: a header change whose name or value is not
// allowed above, a sender or recipient holding a control character. OK for every other.
VStatus CheckMilterChange(const VMilterReply& change);
// What a change costs while the server keeps it: its texts and the record holding them, so
// that a budget of bytes bounds a flood of empty changes too.
std::uint64_t MilterChangeCost(const VMilterReply& change);

// Whether `text` is a usable SMTP reply from a reply-code answer: three digits whose first is
// 4 or 5, then a blank or a hyphen (or nothing); the lines of a multi-line reply end with
// CR LF. Anything else would put the filter's garbage in front of the client.
bool IsMilterReplyText(std::string_view text);

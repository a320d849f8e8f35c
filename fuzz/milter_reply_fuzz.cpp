// The mail filter client's reply reader: the packet framing, then the reply and negotiation
// parsers, as the server reads what a filter sends.
//
// Any bytes, cut into pieces of a fuzzed size: the reader never takes more than one packet,
// a complete packet holds exactly its announced length, and a broken length stops the
// stream. Every reply the parser accepts re-encodes to the bytes it came from (names and
// values keep every byte), a reply-code text is a usable refusal, and the negotiation parser
// takes no options from a packet that is not a whole version, actions and steps. A header
// change the change check lets through, made to a header block, adds exactly one field and
// leaves the block's end where it was.
//
// Input: one byte for the piece size, then the bytes the filter sends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/VMilterEdit.h"
#include "filter/VMilterProtocol.h"
#include "fuzz/VFuzzCheck.h"

namespace {

std::string Number(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xFF);
  }
  return out;
}

// An added or inserted field the check allows is one whole field of the block.
void CheckHeaderChange(const VMilterReply& reply) {
  if ((reply.kind != VMilterReply::Kind::kAddHeader &&
       reply.kind != VMilterReply::Kind::kInsertHeader) ||
      !CheckMilterChange(reply).ok()) {
    return;
  }
  constexpr std::string_view kBlock = "A: b\r\n\r\n";
  const std::string changed = ApplyMilterHeaderChanges(kBlock, {reply});
  FuzzCheck(changed.find("\r\n\r\n") == changed.size() - 4, "a change ends the header early",
            changed);
  const std::vector<VMilterHeaderField> fields = SplitMilterHeaderFields(changed);
  FuzzCheck(fields.size() == 2, "a change makes other than one field", changed);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (changed[i] == '\r' && i + 1 < changed.size() && changed[i + 1] == '\n') {
      ++i;
      continue;
    }
    FuzzCheck(changed[i] != '\r' && changed[i] != '\n', "a bare CR or LF in the stored block",
              changed);
  }
}

// The data the reply would have been encoded from, or none where it is not unique.
void CheckReply(char command, std::string_view data) {
  using Kind = VMilterReply::Kind;
  const VResult<VMilterReply> parsed = ParseMilterReply(command, data);
  if (!parsed.ok()) {
    return;
  }
  const VMilterReply& reply = parsed.value();
  CheckHeaderChange(reply);
  std::string again;
  switch (reply.kind) {
    case Kind::kAddHeader:
      again = EncodeMilterHeader(reply.name, reply.value);
      break;
    case Kind::kInsertHeader:
    case Kind::kChangeHeader:
      again = Number(reply.index) + EncodeMilterHeader(reply.name, reply.value);
      break;
    case Kind::kReplyCode:
      FuzzCheck(IsMilterReplyText(reply.text), "reply code text not a refusal", reply.text);
      again = reply.text + std::string(1, '\0');
      break;
    case Kind::kQuarantine:
    case Kind::kDeleteRecipient:
      again = reply.text + std::string(1, '\0');
      break;
    case Kind::kChangeFrom:
    case Kind::kAddRecipient:
      again = EncodeMilterStrings({reply.text});
      if (!reply.value.empty() || data.size() > again.size()) {
        again += reply.value + std::string(1, '\0');
      }
      break;
    case Kind::kReplaceBody:
      again = reply.value;
      break;
    default:
      FuzzCheck(data.empty() || data == std::string_view("\0", 1), "simple reply with data", data);
      return;
  }
  FuzzCheck(again == data, "parsed reply does not re-encode to its data", data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::size_t piece = 1 + bytes[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  VMilterPacketReader reader;
  while (!input.empty()) {
    const std::size_t offered = std::min(piece, input.size());
    const std::size_t taken = reader.feed(input.substr(0, offered));
    FuzzCheck(taken <= offered, "reader took more than offered");
    input.remove_prefix(taken);
    if (reader.broken()) {
      FuzzCheck(!reader.complete(), "broken reader reports a packet");
      break;
    }
    if (reader.complete()) {
      CheckReply(reader.command(), reader.data());
      const VResult<VMilterOptions> options = ParseMilterNegotiation(reader.data());
      FuzzCheck(!options.ok() || reader.data().size() >= 12, "options from a short packet");
      reader.reset();
    } else {
      FuzzCheck(taken == offered, "incomplete packet left bytes unread");
    }
  }
  return 0;
}

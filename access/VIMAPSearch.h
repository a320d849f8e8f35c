#pragma once
// The keys of IMAP SEARCH (RFC 3501 6.4.4): reading them into a tree and testing one message
// against it. Within every list of keys the cheap ones (flags, sets, sizes, internal dates)
// come before the heavy ones that read the message's header or text, and the test stops at
// the first key that fails, so text is read only when every cheap key matched.
//
// A command may name at most kSearchHeavyKeysMax keys that read the header or the text, each
// search text at most kSearchStringMax bytes long. All BODY and TEXT keys of a command are
// searched for in one pass over a message (SearchTexts), and its header fields are read once
// for all header keys, so the cost of a search grows with the mailbox, not with the keys.
//
// Pure code: the message comes as its view entry, size and a VMessageReader. The session
// tests messages with the mailbox's shared lock held.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/VIMAPSyntax.h"
#include "mailbox/VMIMEParser.h"
#include "mailbox/VMessageView.h"

struct VSearchKey {
  enum class Kind {
    kList,          // every operand must match (an empty list matches)
    kSet,           // message numbers or, with byUID, UIDs
    kFlag,          // `flag` set (modifier 1) or clear (0); a keyword has flag 0
    kNew,           // recent and not seen
    kHeader,        // field `parm` contains `parm2`
    kSentDate,      // the Date header's day against `data` (modifier bits: 1 before, 2 on,
    kInternalDate,  // 4 after), or the internal date's
    kSize,          // larger (modifier 1) or smaller (-1) than `data`
    kText,          // text parts (modifier 0), or headers and text parts (1)
    kNot,
    kOr,
    kKeyword,  // keyword `parm` set (modifier 1) or clear (0); its bit in `keywords`
    kModSeq,   // mod-sequence at least `modSeq` (RFC 7162)
  };
  Kind kind = Kind::kList;
  int modifier = 0;
  bool isHeavy = false;  // reads the header or the text
  std::uint32_t data = 0;
  messageFlags flag = 0;
  bool byUID = false;
  VIMAPSequenceSet set;
  std::string parm;
  std::string parm2;
  std::vector<VSearchKey> operands;
  messageKeywords keywords = 0;  // none when the mailbox does not know the keyword
  std::uint64_t modSeq = 0;
};

// Gives every KEYWORD and UNKEYWORD key of `keys` its bit; `bitOf` tells the bit of a name
// (0 for a keyword the mailbox does not know, which no message has).
template <typename BitOf>
void ResolveSearchKeywords(VSearchKey& keys, const BitOf& bitOf) {
  if (keys.kind == VSearchKey::Kind::kKeyword) {
    keys.keywords = bitOf(keys.parm);
  }
  for (VSearchKey& operand : keys.operands) {
    ResolveSearchKeywords(operand, bitOf);
  }
}
// Whether `keys` holds a MODSEQ key (the answer then names the highest mod-sequence).
bool UsesModSeq(const VSearchKey& keys);

// Parenthesised lists, NOT and OR nest at most this deep; a deeper tree is a syntax error.
inline constexpr std::size_t kSearchNestingMax = 50;
inline constexpr std::size_t kSearchHeavyKeysMax = 32;
inline constexpr std::size_t kSearchStringMax = 1000;
inline constexpr const char* tTooManySearchKeys =
    "too many header and text keys in one SEARCH (at most 32)";
inline constexpr const char* tSearchStringTooLong = "search text too long (at most 1000 bytes)";

// The keys up to the end of the command, as one list; every BODY and TEXT key gets its
// number among them in `data`, from 0 on. None on a syntax error, and none with `refusal` set
// to one of the texts above when a limit is passed.
std::optional<VSearchKey> ReadSearchKeys(VIMAPScanner& scanner,
                                         std::string_view* refusal = nullptr);

// The BODY and TEXT keys of `keys`, each at the place of its number.
std::vector<const VSearchKey*> SearchTextKeys(const VSearchKey& keys);

// For each of `textKeys` whether the message holds its text (see ParseMIMEMessage): the
// structure is read once and each part's header and text once, for all of them together.
std::vector<bool> SearchTexts(const VMessageReader& reader,
                              const std::vector<const VSearchKey*>& textKeys);

// What the heavy keys of one command read of a message, read once for all of them.
struct VSearchMessageTexts {
  std::vector<const VSearchKey*> textKeys;  // SearchTextKeys of the command
  std::optional<std::vector<std::string>> headerFields;
  std::optional<std::vector<bool>> textFound;
  // Before the next message.
  void clear() {
    headerFields.reset();
    textFound.reset();
  }
};

// One message to test.
struct VSearchMessage {
  std::uint32_t number = 0;      // message sequence number
  std::uint32_t count = 0;       // messages in the mailbox, the largest number
  std::uint32_t largestUID = 0;  // for "*" in UID sets
  const messageView* entry = nullptr;
  std::uint64_t size = 0;
  const VMessageReader* reader = nullptr;
  // Shared by the keys; without it each key reads the message for itself.
  VSearchMessageTexts* texts = nullptr;
};

bool SearchMatches(const VSearchKey& key, const VSearchMessage& message);

#pragma once
// The keys of IMAP SEARCH (RFC 3501 6.4.4): reading them into a tree and testing one message
// against it. Within every list of keys the cheap ones (flags, sets, sizes, internal dates)
// come before the heavy ones that read the message's header or text, and the test stops at
// the first key that fails, so text is read only when every cheap key matched.
//
// Pure code: the message comes as its view entry, size and a VMessageReader. The session
// tests messages with the mailbox's shared lock held.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
};

// Parenthesised lists, NOT and OR nest at most this deep; a deeper tree is a syntax error.
inline constexpr std::size_t kSearchNestingMax = 50;

// The keys up to the end of the command, as one list. None on a syntax error.
std::optional<VSearchKey> ReadSearchKeys(VIMAPScanner& scanner);

// One message to test.
struct VSearchMessage {
  std::uint32_t number = 0;      // message sequence number
  std::uint32_t count = 0;       // messages in the mailbox, the largest number
  std::uint32_t largestUID = 0;  // for "*" in UID sets
  const messageView* entry = nullptr;
  std::uint64_t size = 0;
  const VMessageReader* reader = nullptr;
};

bool SearchMatches(const VSearchKey& key, const VSearchMessage& message);

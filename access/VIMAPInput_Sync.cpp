// Keywords and the resynchronization extensions (RFC 7162): ENABLE of CONDSTORE and
// QRESYNC, the parameters of SELECT, and what a client that comes back learns of the time
// it was away: the messages gone (VANISHED (EARLIER)) and those whose flags changed.

#include "access/VIMAPInput.h"

#include <algorithm>
#include <utility>

#include "access/VIMAPInput_private.h"
#include "core/VLock.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailbox.h"

namespace {

// An inclusive range of UIDs.
struct VUIDInterval {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// The ranges of `set` inside 1 .. largest, "*" standing for `largest`, sorted and merged.
std::vector<VUIDInterval> Intervals(const VIMAPSequenceSet& set, std::uint64_t largest) {
  // A range bound of 0 stands for "*" and becomes `largest`. Reversed ranges are swapped, and
  // `last` is capped at `largest`; a range lying wholly above it is dropped. For example, with
  // largest 4, the ranges 4:3 and 2 become {3,4} and {2,2}, are sorted, and merge into {2,4},
  // because 3 follows 2 directly.
  std::vector<VUIDInterval> intervals;
  for (const VIMAPRange& range : set.ranges) {
    std::uint64_t first = range.first == 0 ? largest : range.first;
    std::uint64_t last = range.last == 0 ? largest : range.last;
    if (first > last) {
      std::swap(first, last);
    }
    last = std::min(last, largest);
    if (first <= last && first >= 1) {
      intervals.push_back({first, last});
    }
  }
  std::sort(intervals.begin(), intervals.end(),
            [](const VUIDInterval& a, const VUIDInterval& b) { return a.first < b.first; });
  std::vector<VUIDInterval> merged;
  for (const VUIDInterval& interval : intervals) {
    if (!merged.empty() && interval.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, interval.last);
    } else {
      merged.push_back(interval);
    }
  }
  return merged;
}

// Appends "n" or "n:m", with a comma before every range but the first; for example (1,1) and then
// (3,4) give "1,3:4".
void AddRange(std::string& text, std::uint64_t first, std::uint64_t last) {
  text += text.empty() ? "" : ",";
  text += std::to_string(first);
  if (last > first) {
    text += ":" + std::to_string(last);
  }
}

}  // namespace

// Without a selected mailbox, the keyword list becomes empty.
void VIMAPInput::refreshKeywords() {
  session_.keywordNames = mailbox_ ? mailbox_->keywordNames() : std::vector<std::string>();
}

std::string VIMAPInput::flagList(const messageView& entry, messageFlags extra) const {
  return FlagList(static_cast<messageFlags>(entry.flags | extra), entry.keywords,
                  session_.keywordNames);
}

// The leading space lets callers append the text after other FETCH data; it is empty unless
// CONDSTORE is on.
std::string VIMAPInput::modSeqData(const messageView& entry) const {
  return session_.condStore ? " MODSEQ (" + std::to_string(entry.modSeq) + ")" : std::string();
}

// `room` is true while fewer than kKeywordSlots keywords exist; only then do PERMANENTFLAGS offer
// new keywords, and the text says "limited" otherwise.
std::string VIMAPInput::definedFlagsLines() const {
  const bool room = session_.keywordNames.size() < kKeywordSlots;
  return ResponseLine("", -1, "FLAGS", DefinedFlagList(session_.keywordNames, false)) +
         ResponseLine("", -1, "OK",
                      "[PERMANENTFLAGS " + DefinedFlagList(session_.keywordNames, room) + "] " +
                          (room ? "keywords may be added" : "limited"));
}

// Without a parenthesis, the command is valid only if nothing follows. Otherwise each item is
// either CONDSTORE, which enables it, or a QRESYNC list; a second QRESYNC replaces the first.
// `refusal` is set only when QRESYNC was not enabled; every other false return is a plain syntax
// error.
bool VIMAPInput::readSelectParameters(VIMAPScanner& scanner,
                                      std::optional<VQResyncRequest>& request,
                                      std::string_view& refusal) {
  if (!scanner.checkSymbol('(')) {
    return scanner.atEnd();
  }
  while (!scanner.checkSymbol(')')) {
    if (scanner.checkKey("CONDSTORE")) {
      session_.condStore = true;
      continue;
    }
    if (!scanner.checkKey("QRESYNC") || !scanner.checkSymbol('(')) {
      return false;
    }
    if (!session_.qresync) {
      refusal = tQResyncNotEnabled;  // RFC 7162: a BAD
      return false;
    }
    VQResyncRequest given;
    const std::optional<std::uint32_t> validity = scanner.readNumber();
    const std::optional<std::uint64_t> modSeq = validity ? scanner.readModSeq() : std::nullopt;
    // A UIDVALIDITY or mod-sequence of 0 is rejected.
    if (!modSeq || *validity == 0 || *modSeq == 0) {
      return false;
    }
    given.uidValidity = *validity;
    given.modSeq = *modSeq;
    const char next = scanner.peek();
    // The known-UIDs set is optional and is present only if a digit or "*" comes next.
    if (next == '*' || (next >= '0' && next <= '9')) {
      given.knownUIDs = scanner.readSequenceSet();
      if (!given.knownUIDs) {
        return false;
      }
    }
    // The sequence match data only spare a server that keeps no expunge history some
    // work; this one answers from the UIDs alone.
    if (scanner.checkSymbol('(') &&
        (!scanner.readSequenceSet() || !scanner.readSequenceSet() || !scanner.checkSymbol(')'))) {
      return false;
    }
    if (!scanner.checkSymbol(')')) {
      return false;
    }
    request = std::move(given);
  }
  return scanner.atEnd();
}

// Lists the UIDs in `set`, capped at uidNext - 1, that are not present now. Present UIDs are the
// seen messages not removed, plus the new ones. For example, set 1:*, uidNext 8 and present UIDs
// 2, 5 and 6 give "1,3:4,7". Because the intervals are sorted, `uid` only moves forward across
// them.
std::string VIMAPInput::vanishedEarlier(const VIMAPSequenceSet& set, std::int64_t uidNext) const {
  const std::uint64_t largest = uidNext > 1 ? static_cast<std::uint64_t>(uidNext - 1) : 0;
  std::vector<std::uint64_t> present;
  present.reserve(theView_->seenMessages.size() + theView_->newMessages.size());
  for (const messageView& entry : theView_->seenMessages) {
    if (entry.deleted == 0) {
      present.push_back(static_cast<std::uint64_t>(entry.theID));
    }
  }
  for (const messageView& entry : theView_->newMessages) {
    present.push_back(static_cast<std::uint64_t>(entry.theID));
  }
  std::sort(present.begin(), present.end());
  std::string uids;
  auto uid = present.begin();
  for (const VUIDInterval& interval : Intervals(set, largest)) {
    std::uint64_t next = interval.first;
    uid = std::lower_bound(uid, present.end(), next);
    for (; uid != present.end() && *uid <= interval.last; ++uid) {
      if (*uid > next) {
        AddRange(uids, next, *uid - 1);
      }
      next = *uid + 1;
    }
    if (next <= interval.last) {
      AddRange(uids, next, interval.last);
    }
  }
  return uids.empty() ? std::string() : "* VANISHED (EARLIER) " + uids + "\r\n";
}

std::string VIMAPInput::qresyncLines(const VQResyncRequest& request, std::int64_t uidNext) const {
  std::string lines;
  // Every removal raises the highest mod-sequence: at the client's own nothing went.
  if (request.modSeq < mailbox_->highestModSeq()) {
    VIMAPSequenceSet all;
    all.ranges.push_back({1, 0});
    lines += vanishedEarlier(request.knownUIDs ? *request.knownUIDs : all, uidNext);
  }
  const std::vector<messageView>& seen = theView_->seenMessages;
  for (std::size_t index = 0; index < seen.size(); ++index) {
    const messageView& entry = seen[index];
    // Messages changed since the client's mod-sequence are sent with UID, flags and MODSEQ;
    // removed ones are skipped.
    if (entry.modSeq > request.modSeq && entry.deleted == 0) {
      lines += ResponseLine("", static_cast<std::int64_t>(index + 1), "FETCH",
                            "(UID " + std::to_string(entry.theID) + " FLAGS " + flagList(entry) +
                                " MODSEQ (" + std::to_string(entry.modSeq) + "))");
    }
  }
  return lines;
}

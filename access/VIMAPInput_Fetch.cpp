// FETCH at the command level: the item list is read once, then each message's response is
// built under the mailbox's shared lock and sent after it is released, so a client that
// stops reading never holds up delivery or other sessions. Section data larger than one
// send block are not built at all: their literal is announced and the bytes follow in
// slices, each read under its own hold of the lock, so that a FETCH costs the server a
// few blocks of memory whatever the size of the message and the number of its sections.
// Items that read text without PEEK make the message seen; the new flags are reported in
// the same response.

#include "access/VIMAPInput.h"

#include <algorithm>
#include <utility>

#include "access/VIMAPFetch.h"
#include "access/VIMAPSyntax.h"
#include "core/VLock.h"
#include "mailbox/VMailbox.h"
#include "queue/VRFC822.h"

namespace {

// Responses are sent in blocks of about this size: one write per message would cost a system
// call and a packet for each small response of a "FETCH 1:* (FLAGS UID)".
constexpr std::size_t kFetchSendBlock = 65536;

// The text from the mailbox's cache, or made now and kept there.
template <typename Make>
std::string CachedText(VMailbox& mailbox, std::int32_t uid, VMessageTextCache::Kind kind,
                       Make make) {
  VMessageTextCache& cache = mailbox.textCache();
  if (std::optional<std::string> text = cache.find(uid, kind)) {
    return std::move(*text);
  }
  std::string text = make();
  cache.keep(uid, kind, text);
  return text;
}

bool Has(const std::vector<VFetchItem>& items, VFetchKind kind) {
  return std::any_of(items.begin(), items.end(),
                     [kind](const VFetchItem& item) { return item.kind == kind; });
}

}  // namespace

struct VIMAPInput::VFetchDeferred {
  const VFetchItem* item = nullptr;
  std::optional<VSectionRange> range;  // none: the data are made when sent
  std::string after;
};

void VIMAPInput::fetchCommand(VIMAPScanner& scanner, bool uids) {
  if (!checkSelected()) {
    return;
  }
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  // Literals in a field list must not let the list run on past what a line may hold.
  if (set && scanner.rest().size() > kMaxFetchItemsText) {
    sendBad(tFetchItemsTooLong);
    return;
  }
  VFetchModifiers modifiers;
  std::optional<std::vector<VFetchItem>> items =
      set ? ReadFetchItems(scanner, modifiers) : std::nullopt;
  // VANISHED belongs to UID FETCH once QRESYNC is on (RFC 7162).
  if (!items || (modifiers.vanished && (!uids || !session_.qresync))) {
    sendBad(tSyntaxError);
    return;
  }
  if (items->size() > kMaxFetchItems) {
    sendBad(tTooManyFetchItems);
    return;
  }
  if (modifiers.changedSince && !Has(*items, VFetchKind::kModSeq)) {
    VFetchItem modSeq;
    modSeq.kind = VFetchKind::kModSeq;
    modSeq.name = "MODSEQ";
    items->push_back(std::move(modSeq));
  }
  // Both are CONDSTORE enabling (RFC 7162).
  session_.condStore = session_.condStore || Has(*items, VFetchKind::kModSeq);
  MergeFetchItems(*items);
  if (uids && !Has(*items, VFetchKind::kUID)) {
    VFetchItem uid;
    uid.kind = VFetchKind::kUID;
    uid.name = "UID";
    items->insert(items->begin(), std::move(uid));
  }
  // EXAMINE reads without changing anything, \Seen included.
  const bool willMakeSeen =
      !session_.examineOnly && std::any_of(items->begin(), items->end(),
                                           [](const VFetchItem& item) { return item.setsSeen; });
  std::vector<std::size_t> indexes;
  std::string block;
  refreshKeywords();
  {
    VSharedGuard shared(mailbox_->lock());
    indexes = resolveSet(*set, uids);
    if (modifiers.changedSince) {
      const std::uint64_t since = *modifiers.changedSince;
      std::erase_if(indexes, [this, since](std::size_t index) {
        return theView_->seenMessages[index].modSeq <= since;
      });
    }
    if (modifiers.vanished) {
      std::int64_t next = 0;
      if (!mailbox_->getIntInfo(next, VMailbox::keyUIDNext)) {
        next = 1;
      }
      block = vanishedEarlier(*set, next);
    }
  }
  if (indexes.empty() && !block.empty() && !send(block)) {
    return;
  }
  bool removed = false;
  std::vector<std::int32_t> nowSeen;
  std::vector<std::size_t> nowSeenIndexes;
  for (std::size_t next = 0; next < indexes.size(); ++next) {
    std::vector<VFetchDeferred> deferred;
    std::int32_t uid = 0;
    const VMessageReader reader = [this, &uid](std::uint64_t offset, std::uint64_t length) {
      return mailbox_->readMessage(uid, offset, length);
    };
    std::optional<VFetchMessage> message;
    {
      VSharedGuard shared(mailbox_->lock());
      const messageView& entry = theView_->seenMessages[indexes[next]];
      uid = entry.theID;
      message.emplace(reader, mailbox_->getMessageSize(uid));
      const bool gone = entry.deleted != 0;
      removed = removed || gone;
      const bool makesSeen = willMakeSeen && !gone && (entry.flags & kSeen) == 0;
      if (makesSeen) {
        nowSeen.push_back(entry.theID);
        nowSeenIndexes.push_back(indexes[next]);
      }
      // With UIDs, a message removed since the set was read is passed over like any UID that
      // names nothing (see resolveSet).
      if (!(gone && uids)) {
        fetchResponse(*items, indexes[next], entry, makesSeen, *message, block, deferred);
      }
    }
    if (!deferred.empty() && !sendDeferred(uid, *message, block, deferred)) {
      return;
    }
    if (block.size() >= kFetchSendBlock || next + 1 == indexes.size()) {
      if (!send(block)) {
        return;
      }
      block.clear();
    }
  }
  if (!nowSeen.empty()) {
    mailbox_->updateMessageFlags(kSeen, 1, nowSeen, theView_);
    // The \Seen went out with the data; with CONDSTORE the client also learns the
    // mod-sequence it gave.
    std::string lines;
    if (session_.condStore) {
      VSharedGuard shared(mailbox_->lock());
      for (const std::size_t index : nowSeenIndexes) {
        const messageView& entry = theView_->seenMessages[index];
        lines += ResponseLine("", static_cast<std::int64_t>(index + 1), "FETCH",
                              "(UID " + std::to_string(entry.theID) + modSeqData(entry) + ")");
      }
    }
    if (!lines.empty() && !send(lines)) {
      return;
    }
  }
  if (!reportMailboxUpdates(false)) {
    return;
  }
  removed && !uids ? sendNo(tSomeExpunged) : sendOK();
}

void VIMAPInput::fetchResponse(const std::vector<VFetchItem>& items, std::size_t index,
                               const messageView& entry, bool makesSeen, VFetchMessage& message,
                               std::string& out, std::vector<VFetchDeferred>& deferred) {
  const bool gone = entry.deleted != 0;
  const std::string flags =
      gone ? FlagList(messageFlags{0}) : flagList(entry, makesSeen ? kSeen : messageFlags{0});
  // Until the first deferred item the response goes straight to `out`, then into the `after`
  // of the last deferred one.
  std::string* data = &out;
  deferred.reserve(items.size());  // `data` may point into it
  *data += "* " + std::to_string(index + 1) + " FETCH (";
  bool first = true;
  for (const VFetchItem& item : items) {
    // A message another session removed keeps only its UID and (empty) flags.
    if (gone && item.kind != VFetchKind::kUID && item.kind != VFetchKind::kFlags) {
      continue;
    }
    *data += first ? "" : " ";
    first = false;
    *data += item.name + " ";
    switch (item.kind) {
      case VFetchKind::kFlags:
        *data += flags;
        break;
      case VFetchKind::kUID:
        *data += std::to_string(entry.theID);
        break;
      case VFetchKind::kModSeq:
        *data += "(" + std::to_string(entry.modSeq) + ")";
        break;
      case VFetchKind::kSize:
        *data += std::to_string(mailbox_->getMessageSize(entry.theID));
        break;
      case VFetchKind::kInternalDate:
        PutIMAPDateInBuffer(entry.internalDate, 0, *data);
        break;
      case VFetchKind::kEnvelope:
        *data += CachedText(*mailbox_, entry.theID, VMessageTextCache::Kind::kEnvelope,
                            [&message] { return message.envelope(); });
        break;
      case VFetchKind::kBody:
        *data += CachedText(*mailbox_, entry.theID, VMessageTextCache::Kind::kBody,
                            [&message] { return message.bodyStructure(false); });
        break;
      case VFetchKind::kBodyStructure:
        *data += CachedText(*mailbox_, entry.theID, VMessageTextCache::Kind::kBodyStructure,
                            [&message] { return message.bodyStructure(true); });
        break;
      case VFetchKind::kSection: {
        const std::optional<VSectionRange> range = message.sectionRange(item);
        if (!range || range->end - range->begin <= kFetchSendBlock) {
          *data += message.sectionData(item);
          break;
        }
        VFetchDeferred later;
        later.item = &item;
        if (!SelectsFields(item)) {
          later.range = range;
          *data += "{" + std::to_string(range->end - range->begin) + "}\r\n";
        }
        deferred.push_back(std::move(later));
        data = &deferred.back().after;
        break;
      }
    }
  }
  if (makesSeen && !Has(items, VFetchKind::kFlags)) {
    *data += (first ? "FLAGS " : " FLAGS ") + flags;
  }
  *data += ")\r\n";
}

bool VIMAPInput::sendDeferred(std::int32_t uid, VFetchMessage& message, std::string& block,
                              std::vector<VFetchDeferred>& deferred) {
  for (VFetchDeferred& later : deferred) {
    if (!send(block)) {
      return false;
    }
    block.clear();
    if (!later.range) {
      std::string data;
      {
        VSharedGuard shared(mailbox_->lock());
        data = message.sectionData(*later.item);
      }
      if (!send(data)) {
        return false;
      }
    }
    for (std::uint64_t offset = later.range ? later.range->begin : 0;
         later.range && offset < later.range->end;) {
      std::optional<std::string> slice;
      {
        VSharedGuard shared(mailbox_->lock());
        slice = mailbox_->readMessage(
            uid, offset, std::min<std::uint64_t>(kFetchSendBlock, later.range->end - offset));
      }
      if (!slice || slice->empty()) {
        log(kLogProblems, "message %d went while FETCH sent it: closing", uid);
        session_.ended = true;
        return false;
      }
      slice->resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(slice->size(), later.range->end - offset)));
      offset += slice->size();
      if (!send(*slice)) {
        return false;
      }
    }
    block = std::move(later.after);
  }
  return true;
}

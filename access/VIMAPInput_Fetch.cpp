// FETCH at the command level: the item list is read once, then each message's response is
// built under the mailbox's shared lock and sent after it is released, so a client that
// stops reading never holds up delivery or other sessions. Items that read text without
// PEEK make the message seen; the new flags are reported in the same response.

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

void VIMAPInput::fetchCommand(VIMAPScanner& scanner, bool uids) {
  if (!checkSelected()) {
    return;
  }
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  std::optional<std::vector<VFetchItem>> items = set ? ReadFetchItems(scanner) : std::nullopt;
  if (!items) {
    sendBad(tSyntaxError);
    return;
  }
  if (uids && !Has(*items, VFetchKind::kUID)) {
    VFetchItem uid;
    uid.kind = VFetchKind::kUID;
    uid.name = "UID";
    items->insert(items->begin(), std::move(uid));
  }
  // EXAMINE reads without changing anything, \Seen included.
  const bool willMakeSeen =
      !examineOnly_ && std::any_of(items->begin(), items->end(),
                                   [](const VFetchItem& item) { return item.setsSeen; });
  std::vector<std::size_t> indexes;
  {
    VSharedGuard shared(mailbox_->lock());
    indexes = resolveSet(*set, uids);
  }
  bool removed = false;
  std::vector<std::int32_t> nowSeen;
  std::string block;
  for (std::size_t next = 0; next < indexes.size(); ++next) {
    {
      VSharedGuard shared(mailbox_->lock());
      const messageView& entry = theView_->seenMessages[indexes[next]];
      const bool gone = entry.deleted != 0;
      removed = removed || gone;
      const bool makesSeen = willMakeSeen && !gone && (entry.flags & kSeen) == 0;
      if (makesSeen) {
        nowSeen.push_back(entry.theID);
      }
      // With UIDs, a message removed since the set was read is passed over like any UID that
      // names nothing (see resolveSet).
      if (!(gone && uids)) {
        block += fetchResponse(*items, indexes[next], entry, makesSeen);
      }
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
  }
  if (!reportMailboxUpdates(false)) {
    return;
  }
  removed && !uids ? sendNo(tSomeExpunged) : sendOK();
}

std::string VIMAPInput::fetchResponse(const std::vector<VFetchItem>& items, std::size_t index,
                                      const messageView& entry, bool makesSeen) {
  const bool gone = entry.deleted != 0;
  const std::string flags = FlagList(
      gone ? messageFlags{0} : static_cast<messageFlags>(entry.flags | (makesSeen ? kSeen : 0)));
  const VMessageReader reader = mailbox_->messageReader(entry.theID);
  VFetchMessage message(reader, mailbox_->getMessageSize(entry.theID));
  std::string data;
  for (const VFetchItem& item : items) {
    // A message another session removed keeps only its UID and (empty) flags.
    if (gone && item.kind != VFetchKind::kUID && item.kind != VFetchKind::kFlags) {
      continue;
    }
    data += data.empty() ? "" : " ";
    data += item.name + " ";
    switch (item.kind) {
      case VFetchKind::kFlags:
        data += flags;
        break;
      case VFetchKind::kUID:
        data += std::to_string(entry.theID);
        break;
      case VFetchKind::kSize:
        data += std::to_string(mailbox_->getMessageSize(entry.theID));
        break;
      case VFetchKind::kInternalDate:
        PutIMAPDateInBuffer(entry.internalDate, 0, data);
        break;
      case VFetchKind::kEnvelope:
        data += CachedText(*mailbox_, entry.theID, VMessageTextCache::Kind::kEnvelope,
                           [&message] { return message.envelope(); });
        break;
      case VFetchKind::kBody:
        data += CachedText(*mailbox_, entry.theID, VMessageTextCache::Kind::kBody,
                           [&message] { return message.bodyStructure(false); });
        break;
      case VFetchKind::kBodyStructure:
        data += CachedText(*mailbox_, entry.theID, VMessageTextCache::Kind::kBodyStructure,
                           [&message] { return message.bodyStructure(true); });
        break;
      case VFetchKind::kSection:
        data += message.sectionData(item);
        break;
    }
  }
  if (makesSeen && !Has(items, VFetchKind::kFlags)) {
    data += (data.empty() ? "FLAGS " : " FLAGS ") + flags;
  }
  return ResponseLine("", static_cast<std::int64_t>(index + 1), "FETCH", "(" + data + ")");
}

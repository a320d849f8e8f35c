#include "mailbox/VUnixMailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "mailbox/VClosedMailboxCache.h"
#include "mailbox/VMailbox.h"
#include "mailbox/VUnixMailboxFormat.h"
#include "mailbox/VUnixMailboxParser.h"

VResult<std::unique_ptr<VUnixMailbox>> VUnixMailbox::Open(VMailbox& mailbox) {
  VFileDescriptor file(::open(mailbox.fileName().c_str(), O_RDWR | O_CLOEXEC));
  if (!file) {
    mailbox.log(kLogFailures, "failed to open the text mailbox file");
    return VStatus::Error("failed to open the mailbox file");
  }
  // An expunge cut short by a crash may have left its unfinished copy behind.
  ::unlink(TemporaryFileName(mailbox.fileName()).c_str());
  RecoverInterruptedStore(mailbox, file.get());
  std::unique_ptr<VUnixMailbox> manager(new VUnixMailbox(mailbox, std::move(file)));
  mailbox.log(kLogAllInfo, "text mailbox opened");
  return manager;
}

VUnixMailbox::VUnixMailbox(VMailbox& mailbox, VFileDescriptor file)
    : VMailboxManager(mailbox), fileHandle_(std::move(file)) {}

VUnixMailbox::~VUnixMailbox() {
  keepClosedState();
  mailbox_.log(kLogAllInfo, "text mailbox closed");
}

void VUnixMailbox::keepClosedState() {
  if (!parsed_ || inventedUIDs_ || changedBehind_ || !fileHandle_ || !knownIdentity_) {
    return;
  }
  // The descriptor and the name must still lead to the same file: an expunge replaces the
  // file, and something outside may have moved it away meanwhile.
  const std::optional<VClosedMailboxCache::VFileIdentity> open =
      VClosedMailboxCache::IdentityOf(fileHandle_.get());
  const std::optional<VClosedMailboxCache::VFileIdentity> named =
      VClosedMailboxCache::IdentityOf(mailbox_.fileName());
  if (!open || !named || !(*open == *named) || !(*open == *knownIdentity_)) {
    mailbox_.log(kLogLowLevel, "changed by another program while open: not kept");
    return;
  }
  VClosedMailboxCache::VState state;
  state.identity = *open;
  state.keptAtNanos = VClosedMailboxCache::WallClockNanos();
  state.lastUID = messages_.empty() ? 0 : messages_.back().theID;
  state.highestModSeq = highestModSeq_;
  state.keywordsInFile = keywordsInFile_;
  state.messages = std::move(messages_);
  state.texts = mailbox_.textCache().release();
  VClosedMailboxCache::Shared().keep(mailbox_.fileName(), std::move(state));
}

bool VUnixMailbox::reuseClosedState() {
  std::optional<VClosedMailboxCache::VState> kept =
      VClosedMailboxCache::Shared().take(mailbox_.fileName());
  if (!kept) {
    return false;
  }
  const std::optional<VClosedMailboxCache::VFileIdentity> now =
      VClosedMailboxCache::IdentityOf(fileHandle_.get());
  if (!now || !(*now == kept->identity)) {
    mailbox_.log(kLogLowLevel, "changed since it was closed: parsing again");
    return false;
  }
  knownIdentity_ = kept->identity;
  messages_ = std::move(kept->messages);
  keywordsInFile_ = kept->keywordsInFile;
  mailbox_.textCache().restore(std::move(kept->texts));
  checkCounters(kept->lastUID, false);
  raiseHighestModSeq(kept->highestModSeq);
  VClosedMailboxCache::Shared().countReuse();
  mailbox_.log(kLogLowLevel, "unchanged since it was closed, %d messages kept", messages_.size());
  parsed_ = true;
  return true;
}

VUnixMailbox::VOwnWrite::VOwnWrite(VUnixMailbox& manager) : manager_(manager) {
  if (manager_.parsed_ &&
      VClosedMailboxCache::IdentityOf(manager_.fileHandle_.get()) != manager_.knownIdentity_) {
    manager_.changedBehind_ = true;
  }
}

VUnixMailbox::VOwnWrite::~VOwnWrite() {
  manager_.knownIdentity_ = VClosedMailboxCache::IdentityOf(manager_.fileHandle_.get());
}

std::uint64_t VUnixMailbox::fileSize() const {
  struct stat info {};
  if (::fstat(fileHandle_.get(), &info) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

bool VUnixMailbox::parse() {
  if (parsed_) {
    return true;
  }
  if (reuseClosedState()) {
    return true;
  }
  mailbox_.log(kLogAllInfo, "parsing");
  // Before the first byte is read: a write that lands during the parse then shows at close.
  knownIdentity_ = VClosedMailboxCache::IdentityOf(fileHandle_.get());
  VUnixMailboxParser parser;
  std::vector<char> buffer(kReadBufferSize);
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t got =
        ::pread(fileHandle_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // A table built from part of the file would let an expunge drop the rest.
      mailbox_.log(kLogFailures, "parse-reading failed");
      return false;
    }
    if (got == 0) {
      break;
    }
    parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
  }
  parser.finish();
  for (const VParseNote& note : parser.notes()) {
    if (note.kind == VParseNote::Kind::kSeparatorDamaged) {
      mailbox_.log(kLogFailures, "message #%d separator damaged: %p", note.index,
                   VLogBytes{note.linePrefix.data(), note.linePrefix.size()});
    } else {
      mailbox_.log(kLogFailures, "wrong UID sequence: message #%d UID=%d, lastUID=%d", note.index,
                   note.uidRead, note.lastUID);
    }
  }
  messages_ = std::move(parser.messages());
  const std::int32_t lastUID = parser.lastUID();
  inventedUIDs_ = parser.inventedUIDs();
  keywordsInFile_ = 0;
  for (const messageElement& element : messages_) {
    keywordsInFile_ |= element.keywords;
  }
  checkCounters(lastUID, inventedUIDs_);
  mailbox_.log(kLogLowLevel, "parsed, %d messages, lastUID=%d", messages_.size(), lastUID);
  parsed_ = true;
  return true;
}

void VUnixMailbox::checkCounters(std::int32_t lastUID, bool inventedUIDs) {
  // The counters must stay ahead of every UID in the file; UIDs made up here may differ
  // from those a client saw before, so they void the old UID validity as well.
  std::int64_t uidNext = 0;
  const bool hasNext = mailbox_.getIntInfo(uidNext, VMailbox::keyUIDNext);
  if (!hasNext || uidNext <= lastUID || inventedUIDs) {
    mailbox_.updateIntInfo(mailbox_.issueUIDValidity(), VMailbox::keyUIDValidity, false);
  }
  if (!hasNext) {
    mailbox_.updateIntInfo(std::int64_t{lastUID} + 1, VMailbox::keyUIDNext, false);
    mailbox_.log(kLogFailures, "nextUID was absent. Created (%d)", std::int64_t{lastUID} + 1);
  } else if (uidNext <= lastUID) {
    mailbox_.updateIntInfo(std::int64_t{lastUID} + 1, VMailbox::keyUIDNext, false);
    mailbox_.log(kLogFailures, "nextUID(%d) was <= lastUID(%d). Corrected", uidNext, lastUID);
  }
  // Flag changes raise the mod-sequences in the file, expunges the one in the info, so
  // the highest of both is the highest ever given out.
  std::int64_t storedModSeq = 1;
  mailbox_.getIntInfo(storedModSeq, VMailbox::keyHighestModSeq);
  highestModSeq_ = static_cast<std::uint64_t>(std::max<std::int64_t>(storedModSeq, 1));
  for (const messageElement& element : messages_) {
    raiseHighestModSeq(element.modSeq);
  }
}

const messageElement* VUnixMailbox::findEntry(std::int32_t uid) const {
  // The table is in strictly rising UID order: the parser gives a message whose UID is not
  // above the one before a new UID, and new messages get UIDs above every one in use. A FETCH
  // of every message asks for each one's entry several times, so this must not be a scan.
  const auto it = std::lower_bound(
      messages_.begin(), messages_.end(), uid,
      [](const messageElement& entry, std::int32_t wanted) { return entry.theID < wanted; });
  return it != messages_.end() && it->theID == uid ? &*it : nullptr;
}

messageElement* VUnixMailbox::findEntry(std::int32_t uid) {
  return const_cast<messageElement*>(std::as_const(*this).findEntry(uid));
}

std::uint64_t VUnixMailbox::getMessageSize(std::int32_t uid) const {
  const messageElement* entry = findEntry(uid);
  return entry != nullptr ? entry->messageEnd - entry->messageBeg : 0;
}

std::unique_ptr<mailboxView> VUnixMailbox::createView() {
  if (!parsed_) {
    return nullptr;
  }
  auto view = std::make_unique<mailboxView>();
  view->seenMessages.reserve(messages_.size());
  for (const messageElement& element : messages_) {
    messageView entry;
    entry.theID = element.theID;
    entry.internalDate = element.internalDate;
    entry.flags = static_cast<messageFlags>(element.flags & kStoredFlags);
    entry.keywords = element.keywords;
    entry.modSeq = element.modSeq;
    view->seenMessages.push_back(entry);
  }
  return view;
}

std::optional<std::string> VUnixMailbox::readMessage(std::int32_t uid, std::uint64_t offset,
                                                     std::uint64_t maxLength) {
  const messageElement* entry = findEntry(uid);
  if (entry == nullptr || maxLength == 0 || offset >= entry->messageEnd - entry->messageBeg) {
    return std::nullopt;
  }
  const std::uint64_t length = std::min(maxLength, entry->messageEnd - entry->messageBeg - offset);
  std::string data(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  // No io-lock: readers hold the mailbox lock shared and every write to the file (stores,
  // flags, removals) holds it exclusively, so no write overlaps this pread, and readers may
  // overlap each other. Taking the io-lock here made concurrent FETCHes queue up on it.
  while (done < data.size()) {
    const ssize_t got = ::pread(fileHandle_.get(), data.data() + done, data.size() - done,
                                static_cast<off_t>(entry->messageBeg + offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  if (done == 0) {
    return std::nullopt;
  }
  data.resize(done);
  return data;
}

int VUnixMailbox::updateFlags(const VFlagUpdate& update, std::int32_t uid, messageView& result) {
  const VOwnWrite write(*this);
  messageElement* entry = findEntry(uid);
  if (entry == nullptr) {
    return kUnknownUID;
  }
  const auto given = static_cast<messageFlags>(update.flags & kStoredFlags);
  messageFlags newFlags = given;
  messageKeywords newKeywords = update.keywords;
  if (update.operation > 0) {
    newFlags = static_cast<messageFlags>(entry->flags | given);
    newKeywords = entry->keywords | update.keywords;
  } else if (update.operation < 0) {
    newFlags = static_cast<messageFlags>(entry->flags & ~given);
    newKeywords = entry->keywords & ~update.keywords;
  }
  auto answer = [&result, &entry](int code) {
    result.flags = entry->flags;
    result.keywords = entry->keywords;
    result.modSeq = entry->modSeq;
    return code;
  };
  if (update.unchangedSince && entry->modSeq > *update.unchangedSince) {
    return answer(kModifiedSince);
  }
  if (newFlags == entry->flags && newKeywords == entry->keywords) {
    return answer(kFlagsUnchanged);
  }
  // A separator written without the extension field has no room for the mod-sequence:
  // the file is rewritten once with the field in every separator.
  if (entry->flagsOffset != kNoFlagsOffset && entry->extOffset == kNoFlagsOffset) {
    std::lock_guard<VLock> io(ioLock_);
    if (!rewriteMailbox(fileSize()).ok()) {
      return kFlagsNotWritten;
    }
    mailbox_.log(kLogLowLevel, "separators given the mod-sequence field");
    entry = findEntry(uid);
  }
  const std::uint64_t modSeq = highestModSeq_ + 1;
  const std::array<char, kTextFlagsLength> text = SetTextFlags(newFlags);
  mailbox_.log(kLogAllInfo, "{%d} flags modified to: %p", uid, VLogBytes{text.data(), text.size()});
  // A damaged separator has no flag field that could be found again: the change then
  // lives in memory only, rather than being written over bytes of unknown meaning. The
  // mod-sequence goes first: a crash between the writes then costs a client a needless
  // look, never a missed change.
  if (entry->flagsOffset != kNoFlagsOffset) {
    std::lock_guard<VLock> io(ioLock_);
    std::uint64_t extAt = entry->extOffset;
    std::uint64_t flagsAt = entry->flagsOffset;
    if (!writeAt(extAt, FormatSeparatorExt(modSeq, newKeywords)).ok() ||
        (newFlags != entry->flags &&
         !writeAt(flagsAt, std::string_view(text.data(), text.size())).ok())) {
      mailbox_.log(kLogFailures, "{%d} failed to write the flags", uid);
      return kFlagsNotWritten;
    }
  }
  highestModSeq_ = modSeq;
  entry->flags = newFlags;
  entry->keywords = newKeywords;
  entry->modSeq = modSeq;
  return answer(kFlagsChanged);
}

VStatus VUnixMailbox::removeMarkedMessages(const mailboxView& view) {
  const VOwnWrite write(*this);
  for (const messageView& seen : view.seenMessages) {
    if ((seen.flags & kMarkedDeleted) != 0 && seen.deleted == 0) {
      if (messageElement* entry = findEntry(seen.theID)) {
        entry->flags = static_cast<messageFlags>(entry->flags | kMarkedDeleted);
      }
    }
  }
  VResult<bool> cleaned = clean();
  // The marks live only for the length of one expunge, whatever its outcome.
  for (messageElement& entry : messages_) {
    entry.flags = static_cast<messageFlags>(entry.flags & ~kMarkedDeleted);
  }
  return cleaned.status();
}

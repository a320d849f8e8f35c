// Appending messages to a text mailbox: queued messages from local delivery and message
// texts from IMAP APPEND and COPY.

#include "mailbox/VUnixMailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/VFiles.h"
#include "mailbox/VMailbox.h"
#include "mailbox/VMailboxTextEncoder.h"
#include "mailbox/VQueuedMessageSource.h"
#include "mailbox/VUnixMailboxFormat.h"

namespace {

constexpr const char* tWriteFailed = "failed to write the mailbox file";
constexpr std::size_t kWriteBatch = 65536;
constexpr mode_t kStoreMarkerMode = kFilePermissions;

messageElement ElementFromView(const messageView& entry) {
  messageElement element;
  element.theID = entry.theID;
  element.flags = static_cast<messageFlags>(entry.flags & kStoredFlags);
  element.internalDate = entry.internalDate;
  element.keywords = entry.keywords;
  element.modSeq = entry.modSeq;
  return element;
}

}  // namespace

std::string VUnixMailbox::StoreMarkerName(const std::string& mailboxPath) {
  const std::filesystem::path path(mailboxPath);
  // Hidden, and without the mailbox extension, so that no listing takes it for a mailbox.
  return (path.parent_path() / ("." + path.filename().string() + ".store")).string();
}

VStatus VUnixMailbox::markStore(std::uint64_t startSize) {
  // Not flushed: it guards against a crash of the process, whose writes the system keeps.
  const std::string marker = StoreMarkerName(mailbox_.fileName());
  VFileDescriptor file(
      ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStoreMarkerMode));
  const std::string size = std::to_string(startSize);
  if (!file || ::write(file.get(), size.data(), size.size()) != static_cast<ssize_t>(size.size())) {
    mailbox_.log(kLogFailures, "failed to write the store marker: %s", std::strerror(errno));
    return VStatus::Error(tWriteFailed);
  }
  return VStatus::OK();
}

void VUnixMailbox::unmarkStore() {
  ::unlink(StoreMarkerName(mailbox_.fileName()).c_str());
}

std::optional<std::uint64_t> VUnixMailbox::ReadStoreMarker(const std::string& mailboxPath,
                                                           bool& present) {
  std::array<char, 32> text{};
  ssize_t got = -1;
  {
    VFileDescriptor file(::open(StoreMarkerName(mailboxPath).c_str(), O_RDONLY | O_CLOEXEC));
    present = static_cast<bool>(file);
    if (!present) {
      return std::nullopt;
    }
    got = ::read(file.get(), text.data(), text.size());
  }
  std::uint64_t startSize = 0;
  const char* end = text.data() + std::max<ssize_t>(got, 0);
  const auto [next, error] = std::from_chars(text.data(), end, startSize);
  if (got <= 0 || error != std::errc() || next != end) {
    return std::nullopt;
  }
  return startSize;
}

void VUnixMailbox::RecoverInterruptedStore(VMailbox& mailbox, int fd) {
  bool present = false;
  const std::optional<std::uint64_t> startSize = ReadStoreMarker(mailbox.fileName(), present);
  if (!present) {
    return;  // no store was under way
  }
  struct stat info {};
  if (!startSize || ::fstat(fd, &info) != 0) {
    mailbox.log(kLogFailures, "store marker unreadable; nothing was cut");
  } else if (static_cast<std::uint64_t>(info.st_size) > *startSize) {
    if (::ftruncate(fd, static_cast<off_t>(*startSize)) == 0) {
      mailbox.log(kLogFailures, "removed %d bytes of a store cut short by a crash",
                  static_cast<std::uint64_t>(info.st_size) - *startSize);
    } else {
      mailbox.log(kLogCrashesOnly, "failed to cut a store cut short by a crash");
      return;  // the marker stays for the next attempt
    }
  }
  ::unlink(StoreMarkerName(mailbox.fileName()).c_str());
}

VStatus VUnixMailbox::writeAt(std::uint64_t& offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put =
        ::pwrite(fileHandle_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      mailbox_.log(kLogFailures, "failed to write the text mailbox file: %s",
                   put < 0 ? std::strerror(errno) : "nothing written");
      return VStatus::Error(tWriteFailed);
    }
    offset += static_cast<std::uint64_t>(put);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return VStatus::OK();
}

VStatus VUnixMailbox::planStore(const messageElement& element, std::string_view returnPath,
                                VStorePlan& plan) {
  plan.startSize = fileSize();
  plan.prefix.clear();
  plan.completedLine = false;
  if (plan.startSize > 0) {
    // A file written by another program may end inside a line; that line is completed,
    // or the empty line in front of the new separator would not be one.
    char last = 0;
    if (::pread(fileHandle_.get(), &last, 1, static_cast<off_t>(plan.startSize - 1)) != 1) {
      mailbox_.log(kLogFailures, "failed to read the end of the text mailbox file");
      return VStatus::Error(tWriteFailed);
    }
    plan.completedLine = last != '\n';
  }
  if (plan.completedLine) {
    plan.prefix = "\r\n";
  }
  plan.separatorBeg = plan.startSize + plan.prefix.size() + (plan.startSize > 0 ? 2 : 0);
  plan.prefix += ComposeUnixSeparator(element, plan.startSize == 0, returnPath);
  plan.messageBeg = plan.startSize + plan.prefix.size();
  return VStatus::OK();
}

bool VUnixMailbox::cutStore(std::uint64_t size, std::int64_t reserved) {
  // The file never keeps a partial message.
  const bool cut = ::ftruncate(fileHandle_.get(), static_cast<off_t>(size)) == 0;
  if (!cut) {
    mailbox_.log(kLogCrashesOnly, "failed to cut a partly stored message from the mailbox");
  }
  if (reserved != 0) {
    mailbox_.sizeModified(-reserved);
  }
  return cut;
}

bool VUnixMailbox::flushStored() {
  if (::fsync(fileHandle_.get()) != 0) {
    mailbox_.log(kLogFailures, "failed to flush the text mailbox file: %s", std::strerror(errno));
    return false;
  }
  return true;
}

void VUnixMailbox::undoStore(const VStorePlan& plan) {
  if (cutStore(plan.startSize, plan.reserved)) {
    unmarkStore();
  }
}

VStatus VUnixMailbox::completeStore(const VStorePlan& plan, messageElement& element,
                                    std::uint64_t end) {
  if (!flushStored()) {
    undoStore(plan);
    return VStatus::Error(tWriteFailed);
  }
  unmarkStore();
  bookStore(plan, element, end);
  return VStatus::OK();
}

void VUnixMailbox::bookStore(const VStorePlan& plan, messageElement& element, std::uint64_t end) {
  // The quota check booked plan.reserved already; book what was really written beyond it.
  const std::int64_t written = static_cast<std::int64_t>(end - plan.startSize);
  if (written != plan.reserved) {
    mailbox_.sizeModified(written - plan.reserved);
  }
  element.messageBeg = plan.messageBeg;
  element.messageEnd = end;
  // The separator's own line end (2) and the UID field (12) and blank (1) follow the flags.
  element.flagsOffset = plan.messageBeg - 2 - kFlagsBeforeLineEnd;
  element.extOffset = plan.messageBeg - 2 - kExtBeforeLineEnd;
  element.separatorBeg = plan.separatorBeg;
  if (parsed_) {
    if (plan.completedLine && !messages_.empty() && messages_.back().messageEnd == plan.startSize) {
      messages_.back().messageEnd += 2;  // the completed line belongs to that message
    }
    messages_.push_back(element);
  }
}

VStatus VUnixMailbox::copyMessageIntoMailbox(VQueuedMessageSource& message,
                                             VMailboxTextEncoder& encoder, std::uint64_t& offset) {
  std::vector<char> buffer(kCopySlice);
  std::string out;
  std::uint64_t read = 0;
  while (true) {
    VResult<std::size_t> got = message.readText(read, buffer.data(), buffer.size());
    if (!got.ok()) {
      mailbox_.log(kLogFailures, "%f failed to read the message file: %s", message.fileID(),
                   got.status().text());
      return VStatus::Error("failed to read the message file");
    }
    if (got.value() == 0) {
      break;
    }
    read += got.value();
    encoder.encode(std::string_view(buffer.data(), got.value()), out);
    if (out.size() >= kWriteBatch) {
      VStatus written = writeAt(offset, out);
      if (!written.ok()) {
        return written;
      }
      out.clear();
    }
  }
  if (encoder.finish(out)) {
    mailbox_.log(kLogProblems, "%f last line completed with CR LF", message.fileID());
  }
  return writeAt(offset, out);
}

VStatus VUnixMailbox::writeQueuedMessage(const VQueuedStore& store, VWrittenMessage& written) {
  VQueuedMessageSource& message = *store.message;
  VStorePlan& plan = written.plan;
  VStatus status = planStore(written.element, message.returnPath(), plan);
  if (!status.ok()) {
    return status;
  }
  const std::uint64_t size = message.messageSize();
  const std::uint64_t extra = store.headers.size() + plan.prefix.size();
  // Checked and booked in one step: two stores into different mailboxes of the account
  // cannot both pass the limit.
  plan.reserved = static_cast<std::int64_t>(extra + size);
  status = mailbox_.reserveStorage(plan.reserved);
  if (!status.ok()) {
    plan.reserved = 0;
    mailbox_.log(kLogFailures, "%f(%d+%d bytes) cannot be stored: %d in box", message.fileID(),
                 size, extra, plan.startSize);
    return status;
  }
  written.end = plan.startSize;
  VMailboxTextEncoder encoder;
  std::string encodedHeaders;
  encoder.encode(store.headers, encodedHeaders);
  status = writeAt(written.end, plan.prefix);
  if (status.ok()) {
    status = writeAt(written.end, encodedHeaders);
  }
  if (status.ok()) {
    status = copyMessageIntoMailbox(message, encoder, written.end);
  }
  if (!status.ok()) {
    (void)cutStore(plan.startSize, plan.reserved);
    return status;
  }
  written.headerBytes = encodedHeaders.size();
  written.escapedLines = encoder.escapedLines();
  return VStatus::OK();
}

VBatchStoreResult VUnixMailbox::storeMessages(std::span<const VQueuedStore> batch,
                                              std::span<messageView> entries) {
  VBatchStoreResult result;
  if (batch.empty()) {
    return result;
  }
  const VOwnWrite write(*this);
  std::lock_guard<VLock> io(ioLock_);
  // One marker for the whole batch: a crash before the flush cuts every message of it, and
  // none of them has been reported stored yet.
  const std::uint64_t batchStart = fileSize();
  result.status = markStore(batchStart);
  if (!result.status.ok()) {
    return result;
  }
  std::vector<VWrittenMessage> written;
  written.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size() && i < entries.size(); ++i) {
    entries[i].internalDate = batch[i].message->createDate();
    VWrittenMessage one;
    one.element = ElementFromView(entries[i]);
    VStatus status = writeQueuedMessage(batch[i], one);
    if (!status.ok()) {
      // What is written so far is still flushed and kept; the rest waits for another try.
      result.status = std::move(status);
      break;
    }
    written.push_back(std::move(one));
  }
  // A failed message that could not be cut off leaves bytes past the last whole one.
  const std::uint64_t cleanEnd = written.empty() ? batchStart : written.back().end;
  const bool clean = fileSize() == cleanEnd;
  if (!written.empty() && !flushStored()) {
    std::int64_t reserved = 0;
    for (const VWrittenMessage& one : written) {
      reserved += one.plan.reserved;
    }
    if (cutStore(batchStart, reserved)) {
      unmarkStore();
    }
    result.status = VStatus::Error(tWriteFailed);
    return result;
  }
  if (clean) {
    unmarkStore();
  } else {
    // The flushed messages are kept; a later open cuts only what follows them.
    (void)markStore(cleanEnd);
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    VWrittenMessage& one = written[i];
    bookStore(one.plan, one.element, one.end);
    if (one.escapedLines > 0) {
      mailbox_.log(kLogProblems, "{%d}: %d lines modified when storing in text mailbox",
                   one.element.theID, one.escapedLines);
    }
    mailbox_.log(kLogMajor, "%f stored as {%d}: %d+%d+%dbytes", batch[i].message->fileID(),
                 one.element.theID, one.plan.prefix.size(), one.headerBytes,
                 one.element.messageEnd - one.element.messageBeg - one.headerBytes);
  }
  result.stored = written.size();
  return result;
}

VStatus VUnixMailbox::storeMessage(VQueuedMessageSource& message, std::string_view headers,
                                   messageView& entry) {
  const VQueuedStore store{&message, headers};
  return storeMessages(std::span(&store, 1), std::span(&entry, 1)).status;
}

VStatus VUnixMailbox::appendMessage(std::string_view text, messageView& entry) {
  messageElement element = ElementFromView(entry);
  const VOwnWrite write(*this);
  std::lock_guard<VLock> io(ioLock_);
  VStorePlan plan;
  VStatus status = planStore(element, tUnknownReturnPath, plan);
  if (!status.ok()) {
    return status;
  }
  // Booked at the size given; bookStore corrects it by the line ends the encoding adds.
  plan.reserved = static_cast<std::int64_t>(plan.prefix.size() + text.size());
  status = mailbox_.reserveStorage(plan.reserved);
  if (!status.ok()) {
    return status;
  }
  std::uint64_t offset = plan.startSize;
  status = markStore(plan.startSize);
  if (status.ok()) {
    status = writeAt(offset, plan.prefix);
  }
  if (status.ok()) {
    status = writeEncoded(text, offset);
  }
  if (status.ok()) {
    status = completeStore(plan, element, offset);
  } else {
    undoStore(plan);
  }
  if (!status.ok()) {
    return status;
  }
  mailbox_.log(kLogMajor, "{%d} appended: %d+%dbytes", element.theID, plan.prefix.size(),
               offset - plan.messageBeg);
  return VStatus::OK();
}

VStatus VUnixMailbox::writeEncoded(std::string_view text, std::uint64_t& offset) {
  // In slices: a large text (an APPEND read into a mapped file) never has a copy in memory.
  VMailboxTextEncoder encoder;
  std::string out;
  while (!text.empty()) {
    const std::string_view slice = text.substr(0, kWriteBatch);
    text.remove_prefix(slice.size());
    encoder.encode(slice, out);
    if (out.size() >= kWriteBatch) {
      VStatus written = writeAt(offset, out);
      if (!written.ok()) {
        return written;
      }
      out.clear();
    }
  }
  encoder.finish(out);
  return writeAt(offset, out);
}

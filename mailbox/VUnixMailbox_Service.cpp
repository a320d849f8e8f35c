// Removing messages from a text mailbox. Messages at the end go by truncation; otherwise
// the kept messages are written to a new file beside the mailbox, flushed, and renamed over
// it, so that a crash at any point leaves either the old file or the new one complete.

#include "mailbox/VUnixMailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/VFiles.h"
#include "mailbox/VMailbox.h"
#include "mailbox/VUnixMailboxFormat.h"

namespace {

constexpr const char* tExpungeFailed = "failed to remove messages from the mailbox";

bool ReadFully(int fd, char* buffer, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    buffer += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool WriteFully(int fd, const char* bytes, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t put = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    bytes += put;
    length -= static_cast<std::size_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
  return true;
}

}  // namespace

std::string VUnixMailbox::TemporaryFileName(const std::string& mailboxPath) {
  const std::filesystem::path path(mailboxPath);
  // Hidden, and without the mailbox extension, so that no listing takes it for a mailbox.
  return (path.parent_path() / ("." + path.filename().string() + ".expunge")).string();
}

void VUnixMailbox::faultPoint(std::string_view step) const {
  if (faultHook_) {
    faultHook_(step);
  }
}

bool VUnixMailbox::copyFile(std::uint64_t from, std::uint64_t length, int target,
                            std::uint64_t to) {
  std::vector<char> slice(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopySlice)));
  while (length > 0) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopySlice));
    if (!ReadFully(fileHandle_.get(), slice.data(), size, from) ||
        !WriteFully(target, slice.data(), size, to)) {
      return false;
    }
    from += size;
    to += size;
    length -= size;
    faultPoint("slice");
  }
  return true;
}

VResult<bool> VUnixMailbox::clean() {
  std::optional<std::size_t> firstMarked;
  std::optional<std::size_t> lastKept;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if ((messages_[i].flags & kMarkedDeleted) != 0) {
      if (!firstMarked) {
        firstMarked = i;
      }
    } else {
      lastKept = i;
    }
  }
  if (!firstMarked) {
    mailbox_.log(kLogLowLevel, "nothing to delete");
    return false;
  }
  std::lock_guard<VLock> io(ioLock_);
  const std::uint64_t oldSize = fileSize();
  // Bytes after the table (written by another program since the parse) must survive, so
  // a plain cut is only right when the table reaches the end of the file.
  const bool onlyAtEnd = !lastKept || *lastKept < *firstMarked;
  VStatus status = VStatus::OK();
  if (onlyAtEnd && oldSize == messages_.back().messageEnd) {
    const std::size_t keep = lastKept ? *lastKept + 1 : 0;
    status = cutMailbox(keep, lastKept ? messages_[*lastKept].messageEnd : 0, oldSize);
  } else {
    status = rewriteMailbox(oldSize);
  }
  if (!status.ok()) {
    return status;
  }
  return true;
}

VStatus VUnixMailbox::cutMailbox(std::size_t keep, std::uint64_t newEnd, std::uint64_t oldSize) {
  mailbox_.log(kLogLowLevel, "cutting mailbox at %d", newEnd);
  if (::ftruncate(fileHandle_.get(), static_cast<off_t>(newEnd)) != 0 ||
      ::fsync(fileHandle_.get()) != 0) {
    mailbox_.log(kLogFailures, "failed to cut the mailbox file: %s", std::strerror(errno));
    return VStatus::Error(tExpungeFailed);
  }
  mailbox_.sizeModified(static_cast<std::int64_t>(newEnd) - static_cast<std::int64_t>(oldSize));
  messages_.resize(keep);
  return VStatus::OK();
}

VStatus VUnixMailbox::rewriteMailbox(std::uint64_t oldSize) {
  const std::string tempPath = TemporaryFileName(mailbox_.fileName());
  VFileDescriptor temp(::open(tempPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                              kFilePermissions));
  if (!temp || ::fchmod(temp.get(), kFilePermissions) != 0) {
    mailbox_.log(kLogCrashesOnly, "failed to create the temp file: %s", std::strerror(errno));
    if (temp) {
      ::unlink(tempPath.c_str());
    }
    return VStatus::Error(tExpungeFailed);
  }
  auto fail = [&](const char* what) {
    mailbox_.log(kLogCrashesOnly, what);
    temp.reset();
    ::unlink(tempPath.c_str());
    return VStatus::Error(tExpungeFailed);
  };

  std::vector<messageElement> kept;
  std::uint64_t to = 0;
  for (const messageElement& entry : messages_) {
    if ((entry.flags & kMarkedDeleted) != 0) {
      continue;
    }
    if (to > 0) {
      if (!WriteFully(temp.get(), "\r\n", 2, to)) {
        return fail("failed to copy to temp file");
      }
      to += 2;
    }
    // A separator without the extension field gets it, in front of the blank before the
    // date; the rest of the message moves behind it.
    const bool addExt = entry.flagsOffset != kNoFlagsOffset && entry.extOffset == kNoFlagsOffset;
    const std::uint64_t split =
        addExt ? entry.flagsOffset + kFlagsBeforeLineEnd - kSeparatorTailLength : entry.messageEnd;
    const std::string ext = addExt ? " " + FormatSeparatorExt(entry.modSeq, entry.keywords) : "";
    const std::uint64_t length = entry.messageEnd - entry.separatorBeg + ext.size();
    if (!copyFile(entry.separatorBeg, split - entry.separatorBeg, temp.get(), to) ||
        !WriteFully(temp.get(), ext.data(), ext.size(), to + (split - entry.separatorBeg)) ||
        !copyFile(split, entry.messageEnd - split, temp.get(),
                  to + (split - entry.separatorBeg) + ext.size())) {
      return fail("failed to copy to temp file");
    }
    messageElement moved = entry;
    moved.separatorBeg = to;
    moved.messageBeg = to + (entry.messageBeg - entry.separatorBeg) + ext.size();
    moved.messageEnd = to + length;
    if (entry.flagsOffset != kNoFlagsOffset) {
      moved.flagsOffset = to + (entry.flagsOffset - entry.separatorBeg) + ext.size();
      moved.extOffset = moved.flagsOffset + kFlagsBeforeLineEnd - kExtBeforeLineEnd;
    }
    kept.push_back(moved);
    to += length;
  }
  // Whatever follows the table is kept as it is, up to a store marker left behind by a
  // batch whose failed message could not be cut off: the bytes from its offset on are that
  // message's remains, and the offset means nothing in the new file.
  std::uint64_t tailStart = messages_.back().messageEnd;
  bool marked = false;
  const std::optional<std::uint64_t> storeStart = ReadStoreMarker(mailbox_.fileName(), marked);
  const std::uint64_t tailEnd =
      storeStart && *storeStart < oldSize ? std::max(*storeStart, tailStart) : oldSize;
  if (tailEnd > tailStart && to == 0) {
    // With no message before them, the bytes must not start with the empty line.
    char first[2] = {0, 0};
    const std::size_t have =
        static_cast<std::size_t>(std::min<std::uint64_t>(2, tailEnd - tailStart));
    if (ReadFully(fileHandle_.get(), first, have, tailStart)) {
      tailStart += first[0] == '\n' ? 1 : (first[0] == '\r' && first[1] == '\n' ? 2 : 0);
    }
  }
  if (tailEnd > tailStart) {
    if (!copyFile(tailStart, tailEnd - tailStart, temp.get(), to)) {
      return fail("failed to copy to temp file");
    }
    to += tailEnd - tailStart;
  }
  faultPoint("copied");
  if (::fsync(temp.get()) != 0) {
    return fail("failed to flush the temp file");
  }
  faultPoint("synced");
  if (::rename(tempPath.c_str(), mailbox_.fileName().c_str()) != 0) {
    return fail("failed to replace the mailbox file");
  }
  faultPoint("renamed");
  if (marked) {
    // The marker's offset counts in the old file. A kill before this cuts the new file
    // there, which lies past every whole message in it, since a rewrite only moves bytes
    // toward the start.
    unmarkStore();
  }
  if (tailEnd < oldSize) {
    mailbox_.log(kLogFailures, "%d bytes of a store cut short left out of the rewritten mailbox",
                 oldSize - tailEnd);
  }
  const std::string folder = std::filesystem::path(mailbox_.fileName()).parent_path().string();
  VStatus synced = SyncDirectory(folder.empty() ? "." : folder);
  if (!synced.ok()) {
    mailbox_.log(kLogFailures, "failed to flush the mailbox folder: %s", synced.text());
  }
  // The temporary file is the mailbox file now; its descriptor replaces the old one.
  fileHandle_ = std::move(temp);
  // The remains of a cut-short store were given back to the quota when it failed.
  mailbox_.sizeModified(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(tailEnd));
  mailbox_.log(kLogLowLevel, "mailbox rewritten, %d messages kept, %d bytes", kept.size(), to);
  messages_ = std::move(kept);
  return VStatus::OK();
}

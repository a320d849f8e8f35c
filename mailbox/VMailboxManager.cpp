/*
 * Provides the whole-file operations on mailbox files, picks the storage for a mailbox by its
 * extension, and answers every hook for a file of an unknown type. Create hands "mbox" to
 * VUnixMailbox::Open and passes on any failure it reports. Any other extension gets this base
 * class, whose hooks refuse to store or append and report no view, no text, size 0 and an unknown
 * UID. The rename and remove operations drop cached tables for their paths before they touch the
 * file.
 */
#include "mailbox/VMailboxManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/VFiles.h"
#include "mailbox/VClosedMailboxCache.h"
#include "mailbox/VUnixMailbox.h"

VStatus VMailboxManager::createMailboxFile(const std::string& path) {
  // O_EXCL makes an existing file an error instead of truncating it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFilePermissions);
  if (fd < 0) {
    return VStatus::Error("Failed to created mailbox file");
  }
  // The umask must not narrow the permissions every server file gets.
  const bool ok = ::fchmod(fd, kFilePermissions) == 0;
  // A failed chmod or close unlinks the new file, so no file with the wrong mode is left behind.
  if (::close(fd) != 0 || !ok) {
    ::unlink(path.c_str());
    return VStatus::Error("Failed to created mailbox file");
  }
  return VStatus::OK();
}

VStatus VMailboxManager::renameMailboxFile(const std::string& oldPath, const std::string& newPath) {
  // A table kept for either name describes another file from now on.
  VClosedMailboxCache::Shared().forgetUnder(oldPath);
  VClosedMailboxCache::Shared().forgetUnder(newPath);
  if (std::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return VStatus::Error("failed to rename the mailbox file");
  }
  return VStatus::OK();
}

VStatus VMailboxManager::removeMailboxFile(const std::string& path, std::int64_t& deletedSizes) {
  // The size is measured before the unlink, because stat of a removed file fails and would report
  // 0.
  const std::int64_t size = calculateMailboxFileSize(path);
  VClosedMailboxCache::Shared().forgetUnder(path);
  if (::unlink(path.c_str()) != 0) {
    return VStatus::Error("failed to delete mailbox file");
  }
  deletedSizes += size;
  return VStatus::OK();
}

std::int64_t VMailboxManager::calculateMailboxFileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return static_cast<std::int64_t>(info.st_size);
}

VResult<std::unique_ptr<VMailboxManager>> VMailboxManager::Create(VMailbox& mailbox,
                                                                  std::string_view extension) {
  // For example, "mbox" opens a VUnixMailbox, while "txt" gets a base manager whose parse always
  // returns false.
  if (extension == tUnixMailboxExtension) {
    VResult<std::unique_ptr<VUnixMailbox>> unix = VUnixMailbox::Open(mailbox);
    if (!unix.ok()) {
      return unix.status();
    }
    return std::unique_ptr<VMailboxManager>(std::move(unix.value()));
  }
  return std::make_unique<VMailboxManager>(mailbox);
}

VStatus VMailboxManager::storeMessage(VQueuedMessageSource&, std::string_view, messageView&) {
  return VStatus::Error("storing messages in not implemented in this mailbox manager");
}

VBatchStoreResult VMailboxManager::storeMessages(std::span<const VQueuedStore>,
                                                 std::span<messageView>) {
  return {0, VStatus::Error("storing messages in not implemented in this mailbox manager")};
}

VStatus VMailboxManager::appendMessage(std::string_view, messageView&) {
  return VStatus::Error("appending not implemented in this mailbox manager");
}

std::uint64_t VMailboxManager::getMessageSize(std::int32_t) const {
  return 0;
}

VStatus VMailboxManager::removeMarkedMessages(const mailboxView&) {
  return VStatus::OK();  // a file of an unknown type has no views, so nothing is marked
}

std::unique_ptr<mailboxView> VMailboxManager::createView() {
  return nullptr;
}

std::optional<std::string> VMailboxManager::readMessage(std::int32_t, std::uint64_t,
                                                        std::uint64_t) {
  return std::nullopt;
}

int VMailboxManager::updateFlags(const VFlagUpdate&, std::int32_t, messageView&) {
  return kUnknownUID;
}

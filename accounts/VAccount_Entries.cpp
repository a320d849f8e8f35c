// Whole account entries on disk, for the domain layer, and the account's storage size.
// The mailbox folder operations build on these and may take over createInitialInbox.

#include "accounts/VAccount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/VFileDescriptor.h"
#include "core/VFiles.h"
#include "core/VServer.h"
#include "mailbox/VClosedMailboxCache.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMailboxFolderExtension = ".folder";

// Creates an empty file that must not exist yet.
bool CreateEmptyFile(const std::string& path) {
  VFileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFilePermissions));
  if (!fd) {
    return false;
  }
  ::fchmod(fd.get(), kFilePermissions);  // whatever the umask took away
  return fd.close().ok();
}

// Removes a file; one that is already gone counts as removed.
bool RemoveFile(const std::string& path) {
  return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

// Moves a file; a missing source (a service file never written) is nothing to move.
bool MoveFileIfPresent(const std::string& from, const std::string& to) {
  if (!FileExists(from)) {
    return true;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// Sizes of the mailbox files of a folder and, recursively, of its mailbox folders.
std::int64_t SizeOfMailboxesIn(const fs::path& folder, int depth) {
  std::int64_t total = 0;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string extension = entry.path().extension().string();
    std::error_code entryError;
    if (extension == std::string(".") + VAccount::UnixMailboxExtension &&
        entry.is_regular_file(entryError)) {
      const std::uintmax_t size = entry.file_size(entryError);
      total += entryError ? 0 : static_cast<std::int64_t>(size);
    } else if (extension == kMailboxFolderExtension && entry.is_directory(entryError) &&
               !entry.is_symlink(entryError) && depth < 64) {
      total += SizeOfMailboxesIn(entry.path(), depth + 1);
    }
  }
  return total;
}

}  // namespace

VStatus VAccount::createAccountFiles(const std::string& entryPath) {
  const std::string type = AccountTypeOfPath(entryPath);
  if (type == FolderAccountExtension) {
    if (::mkdir(entryPath.c_str(), kFolderPermissions) != 0) {
      AccountLog(kLogFailures, "failed to create %s: %e", entryPath, errno);
      return VStatus::Error("failed to create account folder");
    }
    ::chmod(entryPath.c_str(), kFolderPermissions);
    return VStatus::OK();
  }
  if (IsMailboxAccountType(type)) {
    if (!CreateEmptyFile(entryPath)) {
      AccountLog(kLogFailures, "failed to create %s: %e", entryPath, errno);
      return VStatus::Error("failed to create the mailbox file");
    }
    return VStatus::OK();
  }
  return VStatus::Error("unknown account type");
}

VStatus VAccount::renameAccountFiles(const std::string& oldEntryPath,
                                     const std::string& newEntryPath) {
  const std::string type = AccountTypeOfPath(oldEntryPath);
  // No mailbox of the account is open (the domain renames closed accounts only); what their
  // closes kept stands for paths that are about to change.
  VClosedMailboxCache::Shared().forgetUnder(oldEntryPath);
  VClosedMailboxCache::Shared().forgetUnder(newEntryPath);
  // rename() would replace an entry that appeared under the new name meanwhile.
  if (FileExists(newEntryPath)) {
    return VStatus::Error(type == FolderAccountExtension ? "failed to rename the account folder"
                                                         : "failed to rename the mailbox file");
  }
  if (type == FolderAccountExtension) {
    if (std::rename(oldEntryPath.c_str(), newEntryPath.c_str()) != 0) {
      return VStatus::Error("failed to rename the account folder");
    }
    return VStatus::OK();
  }
  // A text-mailbox account is three files that move one by one. A step that fails moves the
  // ones already moved back, so the account is never split between two names.
  const std::string oldSettings = ServiceFileName(oldEntryPath, type, settingsExtension);
  const std::string newSettings = ServiceFileName(newEntryPath, type, settingsExtension);
  const std::string oldInfo = ServiceFileName(oldEntryPath, type, "info");
  const std::string newInfo = ServiceFileName(newEntryPath, type, "info");
  if (std::rename(oldEntryPath.c_str(), newEntryPath.c_str()) != 0) {
    return VStatus::Error("failed to rename the mailbox file");
  }
  if (!MoveFileIfPresent(oldSettings, newSettings)) {
    (void)std::rename(newEntryPath.c_str(), oldEntryPath.c_str());
    return VStatus::Error("Failed to rename account Settings");
  }
  if (!MoveFileIfPresent(oldInfo, newInfo)) {
    (void)MoveFileIfPresent(newSettings, oldSettings);
    (void)std::rename(newEntryPath.c_str(), oldEntryPath.c_str());
    return VStatus::Error("Failed to rename account Info");
  }
  return VStatus::OK();
}

VStatus VAccount::deleteAccountFiles(const std::string& entryPath) {
  const std::string type = AccountTypeOfPath(entryPath);
  VClosedMailboxCache::Shared().forgetUnder(entryPath);
  if (type == FolderAccountExtension) {
    std::error_code error;
    fs::remove_all(entryPath, error);
    if (error) {
      AccountLog(kLogFailures, "failed to delete %s: %s", entryPath, error.message());
      return VStatus::Error("Failed to delete account folder");
    }
    return VStatus::OK();
  }
  if (!RemoveFile(entryPath)) {
    return VStatus::Error("failed to delete the mailbox file");
  }
  if (!RemoveFile(ServiceFileName(entryPath, type, settingsExtension))) {
    return VStatus::Error("Failed to delete account Settings");
  }
  if (!RemoveFile(ServiceFileName(entryPath, type, "info"))) {
    return VStatus::Error("Failed to delete account Info");
  }
  return VStatus::OK();
}

VStatus VAccount::createInitialInbox() {
  const std::string path =
      JoinPath(accountFileOrFolderName_, std::string(tInbox) + "." + UnixMailboxExtension);
  if (!IsRegularFile(path) && !CreateEmptyFile(path)) {
    log(kLogFailures, "failed to create mailbox '%s'", tInbox);
    return VStatus::Error("failed to create the INBOX");
  }
  addInitialInfoForMailbox(tInbox);
  log(kLogMajor, "mailbox '%s' created", tInbox);
  return VStatus::OK();
}

std::int64_t VAccount::calculateAccountSize() const {
  if (isFolderAccount()) {
    return SizeOfMailboxesIn(accountFileOrFolderName_, 0);
  }
  std::error_code error;
  const std::uintmax_t size = fs::file_size(accountFileOrFolderName_, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

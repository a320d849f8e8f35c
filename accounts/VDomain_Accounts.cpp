// The account entries of a domain directory: finding, listing, creating, renaming, removing.

#include "accounts/VDomain.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "accounts/VAccount.h"
#include "accounts/VAccountNames.h"
#include "accounts/VDomain_private.h"
#include "core/VFiles.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"

namespace fs = std::filesystem;

namespace {

// Names in listings are cut as the 200-byte name buffers cut them.
constexpr std::size_t kListedNameMax = 199;

// Gives the entry's last write time in seconds since the epoch, converted from the filesystem
// clock to the system clock, or 0 when the time cannot be read.
std::int64_t ModificationTime(const fs::directory_entry& entry) {
  std::error_code error;
  const fs::file_time_type time = entry.last_write_time(error);
  if (error) {
    return 0;
  }
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

}  // namespace

// Returns the path without its extension. The name is lower-cased, so "Bob" and "bob" name the
// same entry.
std::string VDomain::accountFileName(std::string_view accountName) const {
  return JoinPath(directoryName_, LowerCased(accountName));
}

std::optional<std::string> VDomain::findAccountFile(std::string_view accountName,
                                                    std::string* extension) const {
  // The name may come from a client: it only becomes a path once it passed the name rule.
  if (!CheckAccountName(accountName)) {
    return std::nullopt;
  }
  const std::string base = accountFileName(accountName);
  // A folder account (a directory) is tried before a Unix mailbox file. The extension
  // out-parameter is set only when one is found.
  std::string path = base + "." + VAccount::FolderAccountExtension;
  if (IsDirectory(path)) {
    if (extension != nullptr) {
      *extension = VAccount::FolderAccountExtension;
    }
    return path;
  }
  path = base + "." + VAccount::UnixMailboxExtension;
  if (IsRegularFile(path)) {
    if (extension != nullptr) {
      *extension = VAccount::UnixMailboxExtension;
    }
    return path;
  }
  return std::nullopt;
}

bool VDomain::accountExists(std::string_view accountName) const {
  return findAccountFile(accountName, nullptr).has_value();
}

std::vector<VAccountListEntry> VDomain::listAccounts(std::string_view filter, std::int32_t& count,
                                                     bool details) const {
  // On entry, count limits how many matching entries are returned. On return, it holds how many
  // account entries were seen, including those the filter rejected. For example, with a limit of
  // 2, a filter that rejects only "a", and entries a, b, c: count becomes 3 with b and c returned.
  // A limit of 0 returns nothing, with count 0.
  const std::int32_t limit = count;
  count = 0;
  std::vector<VAccountListEntry> result;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directoryName_, error)) {
    if (static_cast<std::int32_t>(result.size()) >= limit) {
      break;
    }
    const std::string fileName = entry.path().filename().string();
    const std::string type = VAccount::AccountTypeOfPath(fileName);
    // Entries whose name gives no account type are neither counted nor listed.
    if (type.empty()) {
      continue;
    }
    // The stem drops the extension, and the result is cut to 199 bytes.
    std::string name = entry.path().stem().string();
    name.resize(std::min(name.size(), kListedNameMax));
    ++count;
    if (!MatchFilter(name, filter)) {
      continue;
    }
    VAccountListEntry listed;
    listed.fileName = fileName;
    listed.name = std::move(name);
    if (details) {
      listed.info = VAccount::readInfoForAccountFile(entry.path().string());
    } else {
      std::error_code sizeError;
      const bool isFile = entry.is_regular_file(sizeError);
      // A folder account is a directory, so it is listed with size 0.
      listed.size = isFile ? static_cast<std::int64_t>(entry.file_size(sizeError)) : 0;
      listed.modified = ModificationTime(entry);
    }
    result.push_back(std::move(listed));
  }
  // An iteration error is only logged. The entries gathered before it are still returned.
  if (error) {
    log(kLogFailures, "failed to list the accounts: %s", error.message());
  }
  return result;
}

VStatus VDomain::createAccount(std::string_view accountName, std::string_view accountType) {
  {
    std::lock_guard<VLock> heavy(registry().heavy);
    if (!CheckAccountName(accountName)) {
      return VStatus::Error(tIllegalAccountName);
    }
    if (retired_) {
      return VStatus::Error(tUnknownDomain);
    }
    // All three checks and the file creation happen under the heavy lock, so two sessions cannot
    // both create the same name.
    if (accountExists(accountName)) {
      return VStatus::Error(tAccountExists);
    }
    const VStatus created =
        VAccount::createAccountFiles(accountFileName(accountName) + "." + std::string(accountType));
    if (!created.ok()) {
      return created;
    }
  }
  // The rest goes through an ordinary open, without the heavy lock.
  VResult<VAccountHandle> opened = openAccount(accountName);
  if (!opened.ok()) {
    return opened.status();
  }
  VAccountHandle account = std::move(opened.value());
  if (account->isFolderAccount()) {
    const VStatus inbox = account->createInitialInbox();
    if (!inbox.ok()) {
      // The file name is taken before the handle is released, and the files are deleted only after
      // it is, under the heavy lock again.
      const std::string entry = account->accountFileOrFolderName();
      account.reset();
      std::lock_guard<VLock> heavy(registry().heavy);
      (void)VAccount::deleteAccountFiles(entry);
      return inbox;
    }
    account->createSpecialFolders();
  } else {
    account->addInitialInfoForMailbox(VAccount::tInbox);
  }
  // Only the main domain's postmaster gets first options. A failure here is logged, and the
  // account still counts as created.
  if (isMain() && EqualStringsNoCase(accountName, tPostmaster)) {
    const VStatus initial = account->addInitialPostmasterOptions();
    if (!initial.ok()) {
      log(kLogCrashesOnly, "failed to set the postmaster's first password: %s", initial.text());
    }
  }
  // A failure to write the size limit is logged without undoing the account.
  if (!account->modifyOptions([](VSettings& settings) {
        settings.addInt(VAccount::kNewAccountMaxSize, VAccount::keyMaxAccountSize);
      })) {
    log(kLogFailures, "account '%s': failed to write its first size limit", accountName);
  }
  account->addInitialInfo();
  (void)account->flushInfo();
  log(kLogMajor, "account '%s' created", accountName);
  return VStatus::OK();
}

VStatus VDomain::renameAccount(std::string_view oldName, std::string_view newName) {
  std::lock_guard<VLock> heavy(registry().heavy);
  if (!CheckAccountName(oldName) || !CheckAccountName(newName)) {
    return VStatus::Error(tIllegalAccountName);
  }
  {
    // The light lock is nested inside the heavy one just to check open accounts. An open account
    // blocks the rename.
    std::lock_guard<VLock> light(registry().light);
    if (findOpenAccountLocked(oldName) != nullptr) {
      return VStatus::Error(tAccountInUse);
    }
  }
  std::string type;
  // The type found is reused as the new file's extension, so the account keeps its kind of
  // storage.
  const std::optional<std::string> oldPath = findAccountFile(oldName, &type);
  if (!oldPath) {
    return VStatus::Error(tUnknownAccount);
  }
  if (accountExists(newName)) {
    return VStatus::Error(tAccountExists);
  }
  const VStatus renamed =
      VAccount::renameAccountFiles(*oldPath, accountFileName(newName) + "." + type);
  if (!renamed.ok()) {
    return renamed;
  }
  log(kLogMajor, "account '%s' renamed into '%s'", oldName, newName);
  // The files already carry the new name when rights renaming runs, so a failure here reports an
  // error without moving them back.
  if (!VAccount::renameAccountRights(oldName, newName, *this)) {
    return VStatus::Error("failed to rename access rights");
  }
  return VStatus::OK();
}

VStatus VDomain::removeAccount(std::string_view accountName) {
  std::lock_guard<VLock> heavy(registry().heavy);
  if (!CheckAccountName(accountName)) {
    return VStatus::Error(tIllegalAccountName);
  }
  {
    std::lock_guard<VLock> light(registry().light);
    // An account that is open cannot be removed.
    if (findOpenAccountLocked(accountName) != nullptr) {
      return VStatus::Error(tAccountInUse);
    }
  }
  const std::optional<std::string> path = findAccountFile(accountName, nullptr);
  if (!path) {
    return VStatus::Error(tUnknownAccount);
  }
  const VStatus deleted = VAccount::deleteAccountFiles(*path);
  if (!deleted.ok()) {
    return deleted;
  }
  // A later account of this name must not inherit the rights; a failure is logged there.
  (void)VAccount::removeAccountRights(accountName, *this);
  log(kLogMajor, "account '%s' deleted", accountName);
  return VStatus::OK();
}

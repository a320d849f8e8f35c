// Removing and renaming mailboxes and folders, and moving their info entries with them.

#include "accounts/VAccount.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <vector>

#include "accounts/VAccount_private.h"
#include "core/VFiles.h"
#include "mailbox/VClosedMailboxCache.h"
#include "mailbox/VMailboxManager.h"
#include "mailbox/VMailboxNames.h"

namespace fs = std::filesystem;

namespace {

// Folders nest no deeper than this; a deeper tree (made by hand) is left alone.
constexpr int kMaxFolderDepth = 64;

// Empties a mailbox folder bottom-up, passing `size` to removeMailboxFile for each mailbox file it
// removes; the first failure stops the walk and is returned, and whatever was removed before it
// stays gone.
VStatus RemoveFolderContents(const std::string& folder, std::int64_t& size, int depth) {
  // A tree deeper than kMaxFolderDepth fails rather than recursing further, which bounds the
  // recursion.
  if (depth > kMaxFolderDepth) {
    return VStatus::Error("failed to remove mailbox folder");
  }
  // All entries are gathered first, so no directory is changed while it is being iterated.
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    entries.push_back(entry);
  }
  // A folder that cannot be read fails the removal rather than counting as empty.
  if (error) {
    return VStatus::Error("failed to remove mailbox folder");
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string fileName = it->path().filename().string();
    const std::string path = it->path().string();
    std::string_view stem;
    std::error_code typeError;
    // Links are removed as links: nothing outside the account is ever followed.
    const bool isLink = it->is_symlink(typeError);
    // A link to a directory counts only as a link, so the recursion never enters it.
    const bool isDirectory = !isLink && it->is_directory(typeError);
    if (!isDirectory && !isLink && SplitMailboxFileName(fileName, stem)) {
      const VStatus removed = VMailboxManager::removeMailboxFile(path, size);
      if (!removed.ok()) {
        return removed;
      }
    } else if (isDirectory && SplitFolderFileName(fileName, stem)) {
      // Cached state of closed mailboxes under this folder is dropped before their files go.
      VClosedMailboxCache::Shared().forgetUnder(path);
      const VStatus emptied = RemoveFolderContents(path, size, depth + 1);
      if (!emptied.ok()) {
        return emptied;
      }
      if (::rmdir(path.c_str()) != 0) {
        return VStatus::Error("failed to remove mailbox folder");
      }
    } else {
      std::error_code removeError;
      // Everything else, such as service files, links and directories without the folder
      // extension, is removed whole; remove_all removes a link itself, not its target.
      fs::remove_all(path, removeError);
      if (removeError) {
        return VStatus::Error("failed to remove service file");
      }
    }
  }
  return VStatus::OK();
}

// The folder path of a mailbox name (the leaf with the folder extension).
std::string FolderPathOf(const VAccount& account, std::string_view name) {
  // mailboxFolder advances `name` to its last component, so for "a/b" the result is the account
  // folder, then "a" with the folder extension, then "b" with it.
  const std::string folder = account.mailboxFolder(name);
  return folder + "/" + std::string(name) + DotExtension(VAccount::MailboxFolderExtension);
}

// Whether `key` is `name` itself (inferiors false) or a name below it (inferiors true);
// `rest` gets what follows `name` in the key.
bool KeyMatches(std::string_view key, std::string_view name, bool inferiors,
                std::string_view& rest) {
  // The prefix is compared with CmpMailboxNames, so on a case-insensitive file system keys of any
  // case match.
  if (key.size() < name.size() || !VAccount::CmpMailboxNames(key.substr(0, name.size()), name)) {
    return false;
  }
  rest = key.substr(name.size());
  // With name "a": key "a" matches only without inferiors, key "a/b" only with them (rest "/b"),
  // and key "ab" never, so a sibling with a longer name is not caught.
  return inferiors ? (!rest.empty() && rest.front() == '/') : rest.empty();
}

}  // namespace

VStatus RemoveMailboxFolderContents(const std::string& folder, std::int64_t& size) {
  return RemoveFolderContents(folder, size, 0);
}

// Within one modifyInfo call, renames the info keys of a mailbox, or of everything below it when
// `inferiors` is set, from oldName to newName, or removes them when newName is empty.
void VAccount::changeInfoKeys(std::string_view oldName, std::optional<std::string_view> newName,
                              bool inferiors) {
  (void)modifyInfo(
      [&](VSettings& info) {
        // Changes are collected first and applied after the loop, so the entries are never changed
        // while they are iterated.
        std::vector<std::pair<std::string, std::string>> moves;  // old key, new key or empty
        for (const VSettings::Entry& entry : info.entries()) {
          const std::string_view key =
              std::string_view(entry.key).substr(0, std::min(entry.key.size(), kInfoKeyMax));
          std::string_view rest;
          // A key longer than kInfoKeyMax is cut for the comparison and then skipped by the size
          // check, so such keys never move.
          if (key.size() != entry.key.size() || !KeyMatches(key, oldName, inferiors, rest)) {
            continue;
          }
          std::string target;
          if (newName) {
            target = std::string(*newName) + std::string(rest);
            // For example, renaming "a" to a long name could push "a/x" past kInfoKeyMax; that
            // entry keeps its old key.
            if (target.size() > kInfoKeyMax) {
              continue;  // left as it is
            }
          }
          moves.emplace_back(entry.key, std::move(target));
        }
        for (const auto& [from, to] : moves) {
          if (!to.empty()) {
            // The value is copied under the new key before the old key is removed.
            info.set(to, *info.find(from));
          }
          info.remove(from);
        }
      },
      true);
}

// Removes a mailbox file, its folder, or with removeInferiors the folder and everything below it;
// it holds the heavy lock throughout and the light lock only for the open-mailbox checks.
VStatus VAccount::removeMailbox(std::string_view name, bool removeInferiors) {
  if (IsInboxName(name)) {
    return VStatus::Error("INBOX cannot be removed");
  }
  if (!CheckMailboxName(name)) {
    return VStatus::Error(tBadMailboxName);
  }
  if (!isFolderAccount()) {
    return VStatus::Error(tNoMailboxOperations);
  }
  // "a/" names the folder alone: its mailbox file, if any, stays.
  const bool folderOnly = name.back() == '/';
  if (folderOnly) {
    name.remove_suffix(1);
  }
  // Heavy is taken before light here, as in the rename path, so both paths use one lock order.
  std::lock_guard<VLock> heavy(HeavyAccountLock());
  {
    std::lock_guard<VLock> light(LightAccountLock());
    // With folderOnly the mailbox file stays, so only open inferiors can block the removal.
    if (!folderOnly && findOpenMailboxLocked(name) != nullptr) {
      return VStatus::Error("cannot remove: the mailbox is in use");
    }
    if (removeInferiors && hasOpenMailboxesStartingWithLocked(name)) {
      return VStatus::Error("cannot remove: an inferior mailbox is in use");
    }
  }
  std::int64_t removedSize = 0;
  VStatus status = VStatus::OK();
  const std::optional<std::string> file =
      folderOnly ? std::nullopt : findMailboxFile(name, nullptr);
  if (file) {
    status = VMailboxManager::removeMailboxFile(*file, removedSize);
    if (status.ok()) {
      changeInfoKeys(name, std::nullopt, false);
      mailboxesLog(name, kLogMajor, "mailbox '%s' removed", name);
    } else {
      mailboxesLog(name, kLogFailures, "failed to remove mailbox '%s'", name);
    }
  }
  // The folder is looked at only once the mailbox file, if there is one, has been removed.
  if (status.ok()) {
    const std::string folder = FolderPathOf(*this, name);
    bool removeFolder = false;
    if (!IsDirectory(folder)) {
      if (!file) {
        status = VStatus::Error(tMailboxNotFound);
      }
    } else if (!removeInferiors) {
      // Without removeInferiors, a removed mailbox file leaves its folder in place; with no file,
      // the folder goes only when it is empty.
      if (!file) {
        removeFolder = true;
        if (!IsDirectoryEmpty(folder)) {
          status = VStatus::Error("the mailbox folder is not empty");
          removeFolder = false;
        }
      }
    } else {
      status = RemoveMailboxFolderContents(folder, removedSize);
      changeInfoKeys(name, std::nullopt, true);
      removeFolder = status.ok();
    }
    if (removeFolder) {
      if (::rmdir(folder.c_str()) == 0) {
        mailboxesLog(name, kLogFailures, "mailbox folder '%s' removed", name);
      } else {
        mailboxesLog(name, kLogFailures, "failed to remove mailbox folder '%s'", name);
        status = VStatus::Error("failed to remove the mailbox folder");
      }
    }
  }
  // The size counts what was removed even when a later step failed, so the account size follows
  // the files that are actually gone.
  if (removedSize != 0) {
    sizeModified(-removedSize);
  }
  return status;
}

VStatus VAccount::renameMailbox(std::string_view oldName, std::string_view newName,
                                bool renameInferiors) {
  const bool inbox = IsInboxName(oldName);
  // The INBOX's inferiors never move, whatever the caller asked for.
  if (inbox) {
    oldName = tInbox;
    renameInferiors = false;
  }
  VStatus status = VStatus::OK();
  {
    // The scope releases the heavy lock before createMailbox, which takes it again for a mailbox
    // file.
    std::lock_guard<VLock> heavy(HeavyAccountLock());
    status = renameMailboxLocked(oldName, newName, renameInferiors);
  }
  // The messages have moved to the new name; the account gets a new, empty INBOX.
  if (inbox && status.ok()) {
    return createMailbox(tInbox);
  }
  return status;
}

// The caller must hold the heavy lock; the folder moves first and the mailbox file after it, and
// each move carries its info keys once done.
VStatus VAccount::renameMailboxLocked(std::string_view oldName, std::string_view newName,
                                      bool renameInferiors) {
  // The new name may not be the old one, a folder-only name or the INBOX.
  if (!CheckMailboxName(oldName) || !CheckMailboxName(newName) ||
      CmpMailboxNames(oldName, newName) || newName.back() == '/' || IsInboxName(newName)) {
    return VStatus::Error(tBadMailboxName);
  }
  bool isFolder = false;
  // Passing isFolder makes an existing folder of the new name count too, not only a mailbox file.
  if (mailboxExists(newName, &isFolder)) {
    return VStatus::Error(tMailboxExists);
  }
  {
    std::lock_guard<VLock> light(LightAccountLock());
    if (findOpenMailboxLocked(oldName) != nullptr) {
      return VStatus::Error("cannot rename: the mailbox is in use");
    }
    if (renameInferiors && hasOpenMailboxesStartingWithLocked(oldName)) {
      return VStatus::Error("cannot rename: an inferior mailbox is in use");
    }
  }
  if (!isFolderAccount()) {
    return VStatus::Error(tNoMailboxOperations);
  }
  const std::string oldFolder = FolderPathOf(*this, oldName);
  const bool moveFolder = IsDirectory(oldFolder);
  const std::optional<std::string> oldFile = findMailboxFile(oldName, nullptr);
  if (!moveFolder && !oldFile) {
    return VStatus::Error(tMailboxNotFound);
  }
  // A folder cannot move into itself: checked before anything is touched.
  if (moveFolder && newName.size() > oldName.size() && newName[oldName.size()] == '/' &&
      CmpMailboxNames(newName.substr(0, oldName.size()), oldName)) {
    return VStatus::Error("failed to rename the folder");
  }
  std::string_view newLeaf = newName;
  const std::string newHolder = mailboxFolder(newLeaf);
  // The outer folders of the new name are created before either move.
  if (newHolder != accountFileOrFolderName_ &&
      !CreateMailboxFolders(accountFileOrFolderName_, newHolder)) {
    mailboxesLog(newName, kLogFailures, "failed to create outer folder for mailbox '%s'", newName);
    return VStatus::Error(tOuterFolderFailed);
  }
  if (moveFolder) {
    const std::string newFolder = FolderPathOf(*this, newName);
    std::error_code error;
    // rename() would replace an empty directory that appeared under the new name.
    VClosedMailboxCache::Shared().forgetUnder(oldFolder);
    VClosedMailboxCache::Shared().forgetUnder(newFolder);
    // The comma expression runs fs::rename and then tests its error; the existence check before it
    // keeps rename from replacing an entry already there.
    if (FileExists(newFolder) || (fs::rename(oldFolder, newFolder, error), error)) {
      mailboxesLog(oldName, kLogFailures, "failed to rename mailbox folder '%s' into '%s'", oldName,
                   newName);
      return VStatus::Error("failed to rename the folder");
    }
    // Only the keys below the old name move with the folder; the mailbox's own key moves with its
    // file further down.
    changeInfoKeys(oldName, newName, true);
    mailboxesLog(oldName, kLogMajor, "mailbox folder '%s' renamed into '%s'", oldName, newName);
  }
  // A name with a folder but no mailbox file is done once the folder has moved.
  if (!oldFile) {
    return VStatus::OK();
  }
  const std::string newFile = mailboxFileName(newName, UnixMailboxExtension);
  // An existing file under the new name is refused, so the rename never overwrites it.
  VStatus renamed = FileExists(newFile) ? VStatus::Error("failed to rename the mailbox file")
                                        : VMailboxManager::renameMailboxFile(*oldFile, newFile);
  if (!renamed.ok()) {
    mailboxesLog(oldName, kLogFailures, "failed to rename mailbox '%s' into '%s'", oldName,
                 newName);
    return renamed;
  }
  changeInfoKeys(oldName, newName, false);
  mailboxesLog(oldName, kLogMajor, "mailbox '%s' renamed into '%s'", oldName, newName);
  return VStatus::OK();
}

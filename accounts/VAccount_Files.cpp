// Mailbox names and their files: paths, lookups and the creation of mailboxes and folders.

#include "accounts/VAccount.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "accounts/VAccount_private.h"
#include "core/VFiles.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailboxManager.h"
#include "mailbox/VMailboxNames.h"

namespace fs = std::filesystem;

namespace {

struct VFilesLocks {
  VLock heavy{"account heavy"};
  VLock light{"account light"};
};

// Set by initFiles before other threads use the layer, read without a lock afterwards.
std::unique_ptr<VFilesLocks> theFilesLocks;

VFilesLocks& FilesLocks() {
  // A layer used without initFiles is a start-up fault; a lock made here keeps it working.
  if (theFilesLocks == nullptr) {
    theFilesLocks = std::make_unique<VFilesLocks>();
  }
  return *theFilesLocks;
}

// A new mailbox name as createMailbox takes it.
struct VNewName {
  std::string name;       // without a mailbox extension; a folder keeps its trailing "/"
  std::string extension;  // of the new file; empty for a folder
};

// Refuses names of 100 characters or more and invalid names. A name ending in "." and a
// mailbox extension names a mailbox of that type without the ending; any other ending is
// part of the name, whose file gets the first mailbox extension.
std::optional<VNewName> ParseNewName(std::string_view text) {
  if (text.size() > VAccount::kNewMailboxNameMax) {
    return std::nullopt;
  }
  VNewName parsed{std::string(text), VAccount::UnixMailboxExtension};
  const std::size_t mark = text.find_last_of("./");
  std::string_view stem;
  if (mark != std::string_view::npos && text[mark] == '.' && SplitMailboxFileName(text, stem)) {
    if (stem.empty() || stem.back() == '/') {
      return std::nullopt;
    }
    parsed.name = std::string(stem);
  } else if (!text.empty() && text.back() == '/') {
    parsed.extension.clear();
  }
  if (!CheckMailboxName(parsed.name)) {
    return std::nullopt;
  }
  if (IsInboxName(parsed.name)) {
    parsed.name = tInboxName;  // one spelling, whatever the client sent
  }
  return parsed;
}

}  // namespace

VLock& HeavyAccountLock() {
  return FilesLocks().heavy;
}

VLock& LightAccountLock() {
  return FilesLocks().light;
}

std::string DotExtension(std::string_view extension) {
  return "." + std::string(extension);
}

bool SplitMailboxFileName(std::string_view fileName, std::string_view& stem) {
  const std::string ending = DotExtension(VAccount::UnixMailboxExtension);
  if (fileName.size() < ending.size() || !fileName.ends_with(ending)) {
    return false;
  }
  stem = fileName.substr(0, fileName.size() - ending.size());
  return true;
}

bool SplitFolderFileName(std::string_view fileName, std::string_view& stem) {
  const std::string ending = DotExtension(VAccount::MailboxFolderExtension);
  if (fileName.size() < ending.size() || !fileName.ends_with(ending)) {
    return false;
  }
  stem = fileName.substr(0, fileName.size() - ending.size());
  return true;
}

bool CreateMailboxFolder(const std::string& path) {
  if (::mkdir(path.c_str(), kFolderPermissions) != 0) {
    return errno == EEXIST && IsDirectory(path);
  }
  ::chmod(path.c_str(), kFolderPermissions);  // whatever the umask took away
  return true;
}

bool CreateMailboxFolders(std::string_view root, const std::string& path) {
  for (std::size_t slash = path.find('/', root.size() + 1);; slash = path.find('/', slash + 1)) {
    if (!CreateMailboxFolder(path.substr(0, slash))) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

void VAccount::initFiles() {
  if (theFilesLocks == nullptr) {
    theFilesLocks = std::make_unique<VFilesLocks>();
  }
}

void VAccount::closeFiles() {
  theFilesLocks.reset();
}

const std::vector<std::string>& VAccount::accountTypeNames() {
  static const std::vector<std::string> names = {"Folder", "Text mailbox"};
  return names;
}

bool VAccount::CmpMailboxNames(std::string_view a, std::string_view b) {
  return FileSystemIsCaseSensitive ? a == b : EqualStringsNoCase(a, b);
}

std::string VAccount::mailboxFolder(std::string_view& name) const {
  std::string path = accountFileOrFolderName_;
  std::size_t slash = name.find('/');
  while (slash != std::string_view::npos) {
    path += "/" + std::string(name.substr(0, slash)) + DotExtension(MailboxFolderExtension);
    name.remove_prefix(slash + 1);
    slash = name.find('/');
  }
  return path;
}

std::string VAccount::mailboxFileName(std::string_view name, std::string_view extension) const {
  const std::string folder = mailboxFolder(name);
  return folder + "/" + std::string(name) + DotExtension(extension);
}

std::optional<std::string> VAccount::findMailboxFile(std::string_view name, bool* isFolder) const {
  if (isFolder != nullptr) {
    *isFolder = false;
  }
  const bool inbox = IsInboxName(name);
  if (inbox) {
    name = tInbox;
  }
  if (!isFolderAccount()) {
    return inbox ? std::optional<std::string>(accountFileOrFolderName_) : std::nullopt;
  }
  // The name becomes a path: only a valid one may.
  if (!inbox && !CheckMailboxName(name)) {
    return std::nullopt;
  }
  const bool folderOnly = name.back() == '/';  // "a/b/" names the folder alone
  if (folderOnly) {
    name.remove_suffix(1);
  }
  std::string_view leaf = name;
  const std::string folder = mailboxFolder(leaf);
  if (folder != accountFileOrFolderName_ && !IsDirectory(folder)) {
    return std::nullopt;
  }
  if (!folderOnly) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      const std::string fileName = entry.path().filename().string();
      std::string_view stem;
      std::error_code typeError;
      if (SplitMailboxFileName(fileName, stem) && CmpMailboxNames(stem, leaf) &&
          !entry.is_directory(typeError)) {
        return entry.path().string();
      }
    }
  }
  if (isFolder != nullptr) {
    const std::string path =
        folder + "/" + std::string(leaf) + DotExtension(MailboxFolderExtension);
    if (IsDirectory(path)) {
      *isFolder = true;
      return path;
    }
  }
  return std::nullopt;
}

bool VAccount::mailboxExists(std::string_view name, bool* isFolder) const {
  return (IsInboxName(name) || CheckMailboxName(name)) && findMailboxFile(name, isFolder);
}

VStatus VAccount::checkMailboxCount() const {
  std::int32_t limit = kDefaultMaxMailboxes;  // an out-of-range setting leaves the default
  (void)options()->getInt(limit, ruleMaxMailboxes);
  // Folders count too: each is a directory on the disk like a mailbox file.
  const std::optional<std::vector<std::string>> all = listMailboxes("*", "");
  if (all && all->size() >= static_cast<std::size_t>(limit)) {
    log(kLogProblems, "mailbox not created: the account has %d of at most %d", all->size(), limit);
    return VStatus::Error(tTooManyMailboxes);
  }
  return VStatus::OK();
}

VStatus VAccount::createMailbox(std::string_view name) {
  const std::optional<VNewName> parsed = ParseNewName(name);
  if (!parsed) {
    return VStatus::Error(tBadMailboxName);
  }
  if (!isFolderAccount()) {
    return VStatus::Error(tNoMailboxOperations);
  }
  // The INBOX is never refused: renaming it makes a new one in its place.
  if (VStatus room = IsInboxName(parsed->name) ? VStatus::OK() : checkMailboxCount(); !room.ok()) {
    return room;
  }
  if (parsed->extension.empty()) {
    std::string_view leaf = parsed->name;
    leaf.remove_suffix(1);                           // the "/" that made it a folder
    const std::string holder = mailboxFolder(leaf);  // advances `leaf` first
    const std::string path =
        holder + "/" + std::string(leaf) + DotExtension(MailboxFolderExtension);
    if (FileExists(path)) {
      return VStatus::Error(tMailboxExists);
    }
    if ((holder != accountFileOrFolderName_ &&
         !CreateMailboxFolders(accountFileOrFolderName_, holder)) ||
        ::mkdir(path.c_str(), kFolderPermissions) != 0) {
      mailboxesLog(parsed->name, kLogFailures, "Failed to create mailbox folder '%s'",
                   parsed->name);
      return VStatus::Error("failed to create a folder");
    }
    ::chmod(path.c_str(), kFolderPermissions);
    mailboxesLog(parsed->name, kLogMajor, "mailbox folder '%s' created", parsed->name);
    return VStatus::OK();
  }
  std::lock_guard<VLock> heavy(HeavyAccountLock());
  if (findMailboxFile(parsed->name, nullptr)) {
    return VStatus::Error(tMailboxExists);
  }
  std::string_view leaf = parsed->name;
  const std::string folder = mailboxFolder(leaf);
  if (folder != accountFileOrFolderName_ &&
      !CreateMailboxFolders(accountFileOrFolderName_, folder)) {
    mailboxesLog(parsed->name, kLogFailures, "failed to create outer folder for mailbox '%s'",
                 parsed->name);
    return VStatus::Error(tOuterFolderFailed);
  }
  const std::string path = folder + "/" + std::string(leaf) + DotExtension(parsed->extension);
  const VStatus created = VMailboxManager::createMailboxFile(path);
  if (!created.ok()) {
    mailboxesLog(parsed->name, kLogFailures, "failed to create mailbox '%s'", parsed->name);
    return created;
  }
  addInitialInfoForMailbox(parsed->name);
  mailboxesLog(parsed->name, kLogMajor, "mailbox '%s' created", parsed->name);
  return VStatus::OK();
}

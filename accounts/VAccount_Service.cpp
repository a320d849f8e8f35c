// The account's service files: the settings (owner-only, it holds the password) and the info.

#include "accounts/VAccount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/VFileDescriptor.h"
#include "core/VFiles.h"
#include "core/VPropertyList.h"
#include "core/VServer.h"
#include "core/VUtilities_Time.h"

namespace {

// As WriteFileAtomically, but the file is readable by its owner alone from the first byte on:
// the temporary file is created 0600, so the secret is never visible to the group.
VStatus WriteOwnerOnlyFileAtomically(const std::string& path, std::string_view bytes) {
  std::string temporary = path + ".XXXXXX";
  VFileDescriptor fd(::mkstemp(temporary.data()));  // mkstemp creates 0600
  if (!fd) {
    return VStatus::Error("cannot create a temporary file");
  }
  VStatus status = WriteToFile(fd.get(), bytes.data(), bytes.size());
  if (status.ok() && ::fsync(fd.get()) != 0) {
    status = VStatus::Error("cannot flush the file");
  }
  if (status.ok()) {
    status = fd.close();
  }
  if (status.ok() && std::rename(temporary.c_str(), path.c_str()) != 0) {
    status = VStatus::Error("cannot rename the file");
  }
  if (!status.ok()) {
    ::unlink(temporary.c_str());
    return status;
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return SyncDirectory(folder.empty() ? std::string(".") : folder);
}

bool IsSettingsExtension(std::string_view extension) {
  return extension == settingsExtension;
}

// The dictionary in a file that was read; nullopt when it holds none.
std::optional<VSettings> ParseDictionary(std::string_view text) {
  VResult<VSettingsValue> parsed = ParsePropertyList(text);
  if (!parsed.ok() || !parsed.value().isDictionary()) {
    return std::nullopt;
  }
  return std::move(*parsed.value().asDictionary());
}

}  // namespace

std::string VAccount::ServiceFileName(const std::string& entryPath, std::string_view accountType,
                                      std::string_view extension) {
  if (accountType == FolderAccountExtension) {
    return JoinPath(entryPath,
                    std::string(FolderAccountServiceFileName) + "." + std::string(extension));
  }
  return std::filesystem::path(entryPath).replace_extension(extension).string();
}

bool VAccount::IsMailboxAccountType(std::string_view extension) {
  return extension == UnixMailboxExtension;
}

std::string VAccount::AccountTypeOfPath(std::string_view entryPath) {
  const std::string extension = std::filesystem::path(entryPath).extension().string();
  if (extension.size() < 2) {
    return {};
  }
  const std::string type = extension.substr(1);
  if (type == FolderAccountExtension || IsMailboxAccountType(type)) {
    return type;
  }
  return {};
}

VSettings VAccount::readInfoForAccountFile(const std::string& entryPath) {
  const std::string type = AccountTypeOfPath(entryPath);
  if (type.empty()) {
    return {};
  }
  const std::optional<std::string> text = ReadWholeFile(ServiceFileName(entryPath, type, "info"));
  if (!text) {
    return {};
  }
  return ParseDictionary(*text).value_or(VSettings());
}

std::optional<VSettings> VAccount::readServiceFile(std::string_view extension) const {
  const std::string path = ServiceFileName(accountFileOrFolderName_, accountType_, extension);
  if (!FileExists(path)) {
    return VSettings();  // an entry made by hand opens with all defaults
  }
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) {
    return std::nullopt;  // unreadable now is not damaged: keep it, do not open
  }
  if (std::optional<VSettings> dictionary = ParseDictionary(*text)) {
    return dictionary;
  }
  // Damaged: keep it aside for the administrator, and run on the defaults.
  const std::string aside = path + ".bad";
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    log(kLogCrashesOnly, "failed to read an account service file");
    return std::nullopt;
  }
  log(kLogCrashesOnly, "failed to read an account service file; moved aside as %s", aside);
  return VSettings();
}

bool VAccount::updateServiceFile(std::string_view extension, const VSettings& dictionary) const {
  const std::string path = ServiceFileName(accountFileOrFolderName_, accountType_, extension);
  const std::string text = FormatPropertyList(dictionary);
  const VStatus written = IsSettingsExtension(extension) ? WriteOwnerOnlyFileAtomically(path, text)
                                                         : WriteFileAtomically(path, text);
  if (!written.ok()) {
    log(kLogCrashesOnly, "failed to update the account service file: %s", written.text());
    return false;
  }
  return true;
}

void VAccount::addInitialInfoForMailbox(std::string_view mailbox) {
  VSettings counters;
  // Never a value this account issued before, even for a mailbox made again at once.
  counters.addInt(issueUIDValidity(), keyUIDValidity);
  counters.addInt(1, keyUIDNext);
  (void)updateInfo(VSettingsValue(std::move(counters)), mailbox, false);
}

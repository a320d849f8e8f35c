// The access rights of accounts: which administration realms an account may enter.
//
// Two administrators may change rights at the same time, and an account may be renamed while
// its rights are edited, so every change reads, changes and writes the whole file under one
// lock; checks only read, and the atomic writes mean they never see half a file.

#include "accounts/VAccount.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/VDomain.h"
#include "core/VFiles.h"
#include "core/VLock.h"
#include "core/VPropertyList.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"

namespace {

std::optional<VSettings> ParseRights(std::string_view text) {
  VResult<VSettingsValue> parsed = ParsePropertyList(text);
  if (!parsed.ok() || !parsed.value().isDictionary()) {
    return std::nullopt;
  }
  return std::move(*parsed.value().asDictionary());
}

std::string& RightsPath() {
  static std::string path;
  return path;
}

// Serialises every read-change-write of the rights file. Lives from initRights to
// closeRights, like every named lock of the server.
std::unique_ptr<VLock>& RightsLock() {
  static std::unique_ptr<VLock> lock;
  return lock;
}

// The rights dictionary; an empty one when the file is missing; none when it cannot be read
// or parsed (a change must then not overwrite it).
std::optional<VSettings> ReadRights() {
  const std::string& path = RightsPath();
  if (path.empty()) {
    return std::nullopt;
  }
  if (!FileExists(path)) {
    return VSettings();
  }
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) {
    return std::nullopt;
  }
  return ParseRights(*text);
}

// Every key naming `name` in any letter case.
std::vector<std::string> KeysOf(const VSettings& rights, std::string_view name) {
  std::vector<std::string> keys;
  for (const VSettings::Entry& entry : rights.entries()) {
    if (EqualStringsNoCase(entry.key, name)) {
      keys.push_back(entry.key);
    }
  }
  return keys;
}

bool ContainsNoCase(const std::vector<std::string>& codes, std::string_view code) {
  for (const std::string& held : codes) {
    if (EqualStringsNoCase(held, code)) {
      return true;
    }
  }
  return false;
}

// The codes of every entry of `name` (a file edited by hand may spell one name twice).
std::vector<std::string> CodesOf(const VSettings& rights, std::string_view name) {
  std::vector<std::string> codes;
  for (const std::string& key : KeysOf(rights, name)) {
    const VSettingsValue* value = rights.find(key);
    const VSettingsArray* array = value != nullptr ? value->asArray() : nullptr;
    if (array == nullptr) {
      continue;
    }
    for (const VSettingsValue& item : *array) {
      const std::string* code = item.asString();
      if (code != nullptr && !ContainsNoCase(codes, *code)) {
        codes.push_back(*code);
      }
    }
  }
  return codes;
}

// Stores `codes` as the only entry of `name`, or removes every entry when there are none.
void StoreCodes(VSettings& rights, std::string_view name, const std::vector<std::string>& codes) {
  for (const std::string& key : KeysOf(rights, name)) {
    rights.remove(key);
  }
  if (codes.empty()) {
    return;
  }
  VSettingsArray array;
  for (const std::string& code : codes) {
    array.emplace_back(code);
  }
  rights.addArray(std::move(array), name);
}

bool WriteRights(const VSettings& rights) {
  const VStatus written = WriteSettingsFile(RightsPath(), rights);
  if (!written.ok()) {
    ServerLog(kLogCrashesOnly, "failed to write the access rights directory: %s", written.text());
    return false;
  }
  return true;
}

// Reads, lets `change` edit, and writes the rights under the lock. False when the file could
// not be read or written; nothing is written when `change` returns false (nothing to do).
template <typename Change>
bool ChangeRights(Change change) {
  if (!RightsLock()) {
    return false;
  }
  std::lock_guard<VLock> guard(*RightsLock());
  std::optional<VSettings> rights = ReadRights();
  if (!rights) {
    ServerLog(kLogCrashesOnly, "failed to read the access rights directory");
    return false;
  }
  if (!change(*rights)) {
    return true;
  }
  return WriteRights(*rights);
}

VSettings InitialRights() {
  VSettings rights;
  rights.addArray(VSettingsArray{VSettingsValue(VAccount::tMasterAccess)}, tPostmaster);
  return rights;
}

}  // namespace

void VAccount::initRights(const std::string& rightsFilePath) {
  if (!RightsLock()) {
    RightsLock() = std::make_unique<VLock>("access rights");
  }
  std::lock_guard<VLock> guard(*RightsLock());
  RightsPath() = rightsFilePath;
  const std::string folder = rightsFilePath.substr(0, rightsFilePath.find_last_of('/') + 1);
  if (!folder.empty()) {
    [[maybe_unused]] const bool ready = CheckAndCreateDirectory(folder);
  }
  if (FileExists(rightsFilePath)) {
    const std::optional<std::string> text = ReadWholeFile(rightsFilePath);
    if (!text) {
      ServerLog(kLogCrashesOnly, "failed to read the access rights directory %s", rightsFilePath);
      return;  // maybe only for now: keep it
    }
    if (ParseRights(*text)) {
      return;
    }
    const std::string aside = rightsFilePath + ".bad";
    if (std::rename(rightsFilePath.c_str(), aside.c_str()) != 0) {
      ServerLog(kLogCrashesOnly, "failed to move the damaged access rights directory aside");
      return;
    }
    ServerLog(kLogCrashesOnly, "the access rights directory was damaged; moved aside as %s", aside);
  }
  (void)WriteRights(InitialRights());
}

void VAccount::closeRights() {
  RightsPath().clear();
  RightsLock().reset();
}

const std::string& VAccount::accessRightsFileName() {
  return RightsPath();
}

std::vector<std::string> VAccount::accessCodes() const {
  if (!inDomain().isMain()) {
    return {};
  }
  const std::optional<VSettings> rights = ReadRights();
  return rights ? CodesOf(*rights, name()) : std::vector<std::string>();
}

bool VAccount::hasAccess(std::string_view code) const {
  return CodesGrant(accessCodes(), code);
}

bool VAccount::CodesGrant(const std::vector<std::string>& codes, std::string_view code) {
  return ContainsNoCase(codes, code) || ContainsNoCase(codes, tMasterAccess);
}

bool VAccount::grantAccess(const std::vector<std::string>& grant,
                           const std::vector<std::string>& revoke) {
  if (!inDomain().isMain()) {
    return false;
  }
  return ChangeRights([&](VSettings& rights) {
    std::vector<std::string> codes = CodesOf(rights, name());
    for (auto code = grant.rbegin(); code != grant.rend(); ++code) {
      if (!ContainsNoCase(codes, *code)) {
        codes.push_back(*code);
      }
    }
    std::erase_if(codes, [&](const std::string& code) { return ContainsNoCase(revoke, code); });
    StoreCodes(rights, name(), codes);
    return true;
  });
}

bool VAccount::renameAccountRights(std::string_view oldName, std::string_view newName,
                                   const VDomain& domain) {
  if (!domain.isMain()) {
    return true;
  }
  return ChangeRights([&](VSettings& rights) {
    const std::vector<std::string> codes = CodesOf(rights, oldName);
    if (codes.empty() && KeysOf(rights, oldName).empty()) {
      return false;
    }
    StoreCodes(rights, oldName, {});
    // Whatever an old entry of the new name held is replaced: the account brings its own.
    StoreCodes(rights, newName, codes);
    return true;
  });
}

bool VAccount::removeAccountRights(std::string_view name, const VDomain& domain) {
  if (!domain.isMain()) {
    return true;
  }
  return ChangeRights([&](VSettings& rights) {
    if (KeysOf(rights, name).empty()) {
      return false;
    }
    StoreCodes(rights, name, {});
    return true;
  });
}

std::vector<std::pair<std::string, std::vector<std::string>>> VAccount::rightsHolders() {
  std::vector<std::pair<std::string, std::vector<std::string>>> holders;
  const std::optional<VSettings> rights = ReadRights();
  if (!rights) {
    return holders;
  }
  for (const VSettings::Entry& entry : rights->entries()) {
    const bool seen = std::any_of(holders.begin(), holders.end(), [&](const auto& holder) {
      return EqualStringsNoCase(holder.first, entry.key);
    });
    if (!seen) {
      holders.emplace_back(entry.key, CodesOf(*rights, entry.key));
    }
  }
  return holders;
}

// The IP lists' files: the two list texts and IPLists.settings.

#include "auth/VIPLists.h"

#include <mutex>
#include <utility>

#include "auth/VIPLists_private.h"
#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "core/VText.h"

using iplists::State;
using iplists::VIPListsState;

namespace {

enum class VListKind { kBlackListed, kClientHosts };

// Both the restore and the replace paths build the file name here, so blackListedText and
// clientHostsText read back exactly the file that ReplaceList wrote.
std::string ListPath(VListKind kind) {
  return JoinPath(SettingsDirectoryName, kind == VListKind::kBlackListed
                                             ? VIPLists::tBlackListedFile
                                             : VIPLists::tClientHostsFile);
}

// Returns a reference to the field itself, so InstallList can swap the pointer in place; the
// caller must hold listsLock.
std::shared_ptr<const VIPRangeList>& ListOf(VIPListsState& state, VListKind kind) {
  return kind == VListKind::kBlackListed ? state.blackListed : state.clientHosts;
}

void InstallList(VListKind kind, VIPRangeList list) {
  // The new list is allocated before the lock is taken, which keeps the allocation out of the
  // locked section.
  auto replacement = std::make_shared<const VIPRangeList>(std::move(list));
  const auto state = State();
  std::shared_ptr<const VIPRangeList> old;  // freed outside the lock
  // The guard is declared after `old`, so it unlocks first and the previous list is freed outside
  // the lock; any other holder of that shared pointer keeps it alive.
  std::lock_guard<VLock> guard(state->listsLock);
  old = std::exchange(ListOf(*state, kind), std::move(replacement));
}

// Reads one list file; a missing file is an empty list. False (logged, the running list
// kept) when the file cannot be read or does not parse.
bool RestoreList(VListKind kind) {
  const std::string path = ListPath(kind);
  const char* failure = kind == VListKind::kBlackListed
                            ? "failed to read the black listed addresses"
                            : "failed to read the client hosts addresses";
  // A missing file replaces the running list with an empty one rather than keeping it.
  if (!FileExists(path)) {
    InstallList(kind, {});
    return true;
  }
  const std::optional<std::string> text = ReadWholeFile(path);
  std::size_t errorPosition = 0;
  std::optional<VIPRangeList> list;
  // An unreadable file leaves `list` empty and takes the same failure path as a parse error; the
  // error position is not reported here.
  if (text) {
    list = ReadIPList(*text, errorPosition);
  }
  if (!list) {
    ServerLog(kLogCrashesOnly, failure);
    return false;
  }
  InstallList(kind, std::move(*list));
  return true;
}

// The text is parsed first, so a syntax error changes neither the running list nor the file. The
// list is installed before the write, and a failed write is only logged: nullopt is still
// returned, and the file keeps its old text until the next successful store.
std::optional<std::size_t> ReplaceList(VListKind kind, std::string_view text) {
  VIPLists::initialize();
  std::size_t errorPosition = 0;
  std::optional<VIPRangeList> list = ReadIPList(text, errorPosition);
  if (!list) {
    return errorPosition;
  }
  InstallList(kind, std::move(*list));
  // The text is stored as given, comments included, so the settings page shows it back unchanged.
  VStatus stored = WriteFileAtomically(ListPath(kind), text);
  if (!stored.ok()) {
    ServerLog(kLogCrashesOnly, "failed to store the address list: %s", stored.text());
  }
  return std::nullopt;
}

}  // namespace

bool VIPLists::restoreSettings() {
  initialize();
  bool restored = RestoreList(VListKind::kBlackListed);
  // RestoreList is placed before `&&` so the client hosts are read even when the black list
  // failed.
  restored = RestoreList(VListKind::kClientHosts) && restored;

  const std::string path = SettingsFilePath(tSettingsName);
  // Without a settings file, the DNS black list is switched off and its domain emptied.
  if (!FileExists(path)) {
    setRBL(false, "");
    return restored;
  }
  VResult<VSettings> settings = LoadSettingsFile(path);
  if (!settings.ok()) {
    ServerLog(kLogCrashesOnly, "failed to read the IPLists settings");
    // Returns false even when both lists were restored; the DNS black-list settings stay as they
    // were.
    return false;
  }
  bool use = useRBL();
  std::string domain = rblDomain();
  // The values in force are the starting values, and nothing is applied unless both reads succeed.
  if (!settings.value().getBoolean(use, ruleUseRBL) ||
      !settings.value().getString(domain, ruleRBLDomain)) {
    ServerLog(kLogCrashesOnly, "stored IPLists settings have incorrect values");
    return false;
  }
  setRBL(use, domain);
  return restored;
}

VStatus VIPLists::updateSettings() {
  VSettings settings;
  settings.addBoolean(useRBL(), keyUseRBL);
  settings.addString(rblDomain(), keyRBLDomain);
  // Written whole to a temporary file that replaces the old one (created when missing).
  VStatus written = WriteSettingsFile(SettingsFilePath(tSettingsName), settings);
  if (!written.ok()) {
    ServerLog(kLogCrashesOnly, "failed to update the IPLists settings file");
  }
  return written;
}

std::string VIPLists::blackListedText() {
  // A missing or unreadable file reads as an empty text.
  return ReadWholeFile(ListPath(VListKind::kBlackListed)).value_or(std::string());
}

std::string VIPLists::clientHostsText() {
  return ReadWholeFile(ListPath(VListKind::kClientHosts)).value_or(std::string());
}

std::optional<std::size_t> VIPLists::setBlackListedText(std::string_view text) {
  return ReplaceList(VListKind::kBlackListed, text);
}

std::optional<std::size_t> VIPLists::setClientHostsText(std::string_view text) {
  return ReplaceList(VListKind::kClientHosts, text);
}

bool VIPLists::useRBL() {
  initialize();
  const auto state = State();
  std::lock_guard<VLock> guard(state->listsLock);
  return state->useRBLServer;
}

std::string VIPLists::rblDomain() {
  initialize();
  const auto state = State();
  std::lock_guard<VLock> guard(state->listsLock);
  // The return value is copied before the guard unlocks, so a concurrent setRBL cannot change the
  // name mid-copy.
  return state->rblServerName;
}

void VIPLists::setRBL(bool use, std::string_view domain) {
  initialize();
  const auto state = State();
  std::lock_guard<VLock> guard(state->listsLock);
  state->useRBLServer = use;
  // A longer domain is cut to kAddressStringMax characters rather than refused.
  [[maybe_unused]] const bool whole =
      AssignLimited(state->rblServerName, domain, kAddressStringMax);
}

#pragma once
// VSieveScripts: the Sieve scripts of one folder account, kept in its folder under "sieve/":
// each script is NAME.sieve, and the file "active" holds the name of the one that runs at
// delivery (no file, or an empty one: none runs). Names come from clients (ManageSieve), so
// each is checked before it becomes part of a path; scripts are written atomically, so a
// reader sees the old or the new text, never a mix. Only the folder of the account is used:
// a text-mailbox account has no folder of its own and keeps no scripts.
//
// The account's scripts are limited in number and in bytes together (the quota that
// ManageSieve's HAVESPACE asks about), and each in size.
//
// Threads: any. Changes of all accounts are serialised by one process-wide mutex, so that a
// quota check, the active marker and the files agree even when two sessions of one account
// work at once. Reading takes no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

class VAccount;

// Why a change or lookup was refused; kNone for success.
enum class VSieveRefusal {
  kNone,
  kBadName,         // the name is not a valid script name
  kNonExistent,     // no script of that name
  kAlreadyExists,   // the new name of a rename is taken
  kActive,          // the active script cannot be deleted
  kTooLarge,        // the script alone is over the size limit
  kTooManyScripts,  // the account has its number of scripts already
  kQuota,           // the scripts together would be over the account's bytes
  kNoFolder,        // a text-mailbox account: nowhere to keep scripts
  kFailed,          // the file system refused (logged)
};

class VSieveScripts {
 public:
  static constexpr const char* tFolderName = "sieve";
  static constexpr const char* tScriptExtension = ".sieve";
  static constexpr const char* tActiveFileName = "active";
  // Bytes of a name: RFC 5804 asks servers to take at least 128 octets.
  static constexpr std::size_t kNameMax = 128;
  // Bytes of one script: what the Sieve checker takes (VSieveValidator::kScriptMax).
  static constexpr std::size_t kScriptMax = 64 * 1024;
  static constexpr std::size_t kMaxScripts = 20;
  static constexpr std::uint64_t kQuotaBytes = 256 * 1024;

  struct Entry {
    std::string name;
    bool active = false;
  };

  // The scripts of `account` (its folder is read when needed, not now).
  explicit VSieveScripts(const VAccount& account);
  // For tests and tools: the scripts of the account folder `accountFolder` ("" for none).
  explicit VSieveScripts(std::string accountFolder) : accountFolder_(std::move(accountFolder)) {}

  // A text people read for each refusal ("" for kNone).
  static const char* RefusalText(VSieveRefusal refusal);
  // RFC 5804 1.6 names: 1 to kNameMax bytes of UTF-8 without control characters (C0, DEL,
  // C1, U+2028, U+2029); and, since a name becomes a file name, no "/", "\" or leading ".".
  static bool IsValidName(std::string_view name);
  // Whether `text` is UTF-8, as a script must be (RFC 5228 2.2).
  static bool IsUTF8(std::string_view text);

  // Whether a script of `size` bytes could be stored as `name` now (replacing the script of
  // that name if there is one): kNone, kTooLarge, kTooManyScripts or kQuota.
  VSieveRefusal haveSpace(std::string_view name, std::uint64_t size) const;
  // Every script by name (byte order), with the active one marked; nullopt for kNoFolder.
  std::optional<std::vector<Entry>> list() const;
  // The text of the script, or why not (kBadName, kNonExistent, kNoFolder).
  VSieveRefusal get(std::string_view name, std::string& text) const;
  // The name of the active script, if one is set and exists.
  std::optional<std::string> activeName() const;
  // Creates or replaces the script; the text is not checked here (the caller compiles it).
  VSieveRefusal put(std::string_view name, std::string_view text);
  // Makes `name` the active script; an empty name leaves none active.
  VSieveRefusal setActive(std::string_view name);
  // Removes a script that is not the active one.
  VSieveRefusal remove(std::string_view name);
  // Renames a script; the active mark follows it.
  VSieveRefusal rename(std::string_view oldName, std::string_view newName);

 private:
  std::string folder() const;  // the "sieve" folder; "" for none
  std::string scriptPath(std::string_view name) const;
  // Creates the folder when missing.
  bool ensureFolder() const;
  VSieveRefusal writeActive(std::string_view name) const;

  std::string accountFolder_;
};

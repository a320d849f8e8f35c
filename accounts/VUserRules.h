#pragma once
// VUserRules: what an account's owner set on their own page of the user port (a vacation
// reply, a forwarding address, simple filter rules), and the Sieve script made from it.
//
// The form's state is kept beside the account's other service files (extension "userpage",
// a property list), so the page shows what was entered, not what can be read back from a
// script. The script is always generated whole from that state, every text of the form
// written as a Sieve quoted string, so nothing typed into the form can add commands.
//
// The pure part (check, script, the property list) is in VUserRules.cpp; storing and
// activating through VSieveScripts in VUserRules_Store.cpp. Value type; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VSettings.h"
#include "core/VStatus.h"

class VAccount;

class VUserRules {
 public:
  // The script the page writes (VSieveScripts' name) and the service file of its state.
  static constexpr const char* tScriptName = "user-page";
  static constexpr const char* tFileExtension = "userpage";
  // The fields a filter rule may look at, as the page names them.
  static constexpr std::string_view tFields[] = {"From", "To", "Subject"};
  static constexpr std::size_t kSubjectMax = 200;
  static constexpr std::size_t kReplyMax = 4000;
  static constexpr std::size_t kContainsMax = 200;
  static constexpr std::size_t kFolderMax = 99;  // VAccount::kNewMailboxNameMax
  static constexpr std::size_t kAddressMax = 254;
  static constexpr std::size_t kFiltersMax = 50;
  static constexpr int kVacationDays = 7;  // one reply per sender a week

  struct Filter {
    std::string field;     // one of tFields
    std::string contains;  // compared without regard to letter case
    std::string folder;    // the mailbox the message is filed into
    bool operator==(const Filter&) const = default;
  };

  bool vacationOn = false;
  std::string vacationSubject;  // empty: the replies' default subject
  std::string vacationText;
  std::string vacationFirstDay;  // "YYYY-MM-DD", or empty for no bound
  std::string vacationLastDay;
  std::string forwardTo;  // empty: no forwarding
  bool forwardKeep = true;
  std::vector<Filter> filters;

  bool operator==(const VUserRules&) const = default;

  // ---- The pure part (VUserRules.cpp) ------------------------------------------------------
  // Whether every field can be stored and turned into a script; the first fault as a text
  // for the page, naming the field.
  VStatus check() const;
  // The Sieve script of these rules (for rules that pass check()), with CRLF line ends.
  std::string script() const;
  // The property list of the state file, and back; fields missing from a file (an older or
  // hand-made one) keep their defaults, and values that are not texts are skipped.
  VSettings toSettings() const;
  static VUserRules FromSettings(const VSettings& settings);
  // Whether `day` is a calendar day written "YYYY-MM-DD".
  static bool IsDay(std::string_view day);

  // ---- Storing (VUserRules_Store.cpp) -------------------------------------------------------
  // What Save did with the script.
  struct Saved {
    bool activated = false;            // the page's script runs at delivery now
    std::optional<std::string> other;  // the script of the owner's that runs instead
  };
  // The state of `account`'s page; empty rules when none was saved. None when the file
  // cannot be read now (the page must not offer to overwrite what it cannot show).
  static std::optional<VUserRules> Load(const VAccount& account);
  // Checks the rules, writes the state file, stores the script (checked by the Sieve
  // validator first) and activates it, unless another script of the account is active:
  // that one is the owner's own choice and stays. On an error nothing is changed.
  static VResult<Saved> Save(const VAccount& account, const VUserRules& rules);
  // The name of the account's active script when it is not the page's one.
  static std::optional<std::string> OtherActiveScript(const VAccount& account);
};

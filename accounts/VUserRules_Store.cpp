// "VUserRules (Store)": the page's state file and its script among the account's Sieve
// scripts. The script is checked by the same validator ManageSieve uses before it is stored,
// and it becomes the active one only where the owner has not chosen another.

#include "accounts/VUserRules.h"

#include <string>

#include "accounts/VAccount.h"
#include "accounts/VSieveScripts.h"
#include "mailbox/VSieveValidator.h"

std::optional<VUserRules> VUserRules::Load(const VAccount& account) {
  const std::optional<VSettings> settings = account.readServiceFile(tFileExtension);
  if (!settings) {
    return std::nullopt;
  }
  return FromSettings(*settings);
}

std::optional<std::string> VUserRules::OtherActiveScript(const VAccount& account) {
  std::optional<std::string> active = VSieveScripts(account).activeName();
  if (active && *active == tScriptName) {
    return std::nullopt;
  }
  return active;
}

VResult<VUserRules::Saved> VUserRules::Save(const VAccount& account, const VUserRules& rules) {
  if (VStatus status = rules.check(); !status.ok()) {
    return status;
  }
  const std::string text = rules.script();
  if (VResult<VSieveScript> compiled = VSieveValidator::Compile(text); !compiled.ok()) {
    // The generator made something the engine refuses: a fault of ours, not of the form.
    account.log(kLogProblems, "the page's script was refused: %s", compiled.status().text());
    return VStatus::Error("The rules could not be turned into a filter; nothing was changed.");
  }
  VSieveScripts scripts(account);
  if (VSieveRefusal refusal = scripts.haveSpace(tScriptName, text.size());
      refusal != VSieveRefusal::kNone) {
    return VStatus::Error(std::string("The filter cannot be stored: ") +
                          VSieveScripts::RefusalText(refusal) + ".");
  }
  if (VSieveRefusal refusal = scripts.put(tScriptName, text); refusal != VSieveRefusal::kNone) {
    return VStatus::Error(std::string("The filter cannot be stored: ") +
                          VSieveScripts::RefusalText(refusal) + ".");
  }
  if (!account.updateServiceFile(tFileExtension, rules.toSettings())) {
    return VStatus::Error("The settings could not be written; try again later.");
  }
  Saved saved;
  saved.other = OtherActiveScript(account);
  if (!saved.other) {
    const VSieveRefusal refusal = scripts.setActive(tScriptName);
    saved.activated = refusal == VSieveRefusal::kNone;
    if (!saved.activated) {
      return VStatus::Error(std::string("The filter was stored but not switched on: ") +
                            VSieveScripts::RefusalText(refusal) + ".");
    }
  }
  return saved;
}

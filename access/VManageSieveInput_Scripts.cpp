// "VManageSieveInput (Scripts)": the commands on the account's scripts after login.

#include "access/VManageSieveInput.h"

#include <string>

#include "accounts/VOwnAddresses.h"
#include "mailbox/VSieveVacation.h"
#include "mailbox/VSieveValidator.h"

namespace {

// Whether the arguments are `count` strings.
bool Strings(const VManageSieveCommand& command, std::size_t count) {
  // A wrong count fails at once; an argument whose isString is false, such as the bare number
  // HAVESPACE takes, fails too.
  if (command.arguments.size() != count) {
    return false;
  }
  for (const VManageSieveArgument& argument : command.arguments) {
    if (!argument.isString) {
      return false;
    }
  }
  return true;
}

// The response code of RFC 5804 1.3 for each refusal of the script store.
const char* RefusalCode(VSieveRefusal refusal) {
  // kNone, kBadName and kNoFolder take the default and get an empty code; the tests show a refusal
  // with an empty code answered as a NO with no code in brackets, e.g. NO "invalid script name".
  switch (refusal) {
    case VSieveRefusal::kNonExistent:
      return "NONEXISTENT";
    case VSieveRefusal::kAlreadyExists:
      return "ALREADYEXISTS";
    case VSieveRefusal::kActive:
      return "ACTIVE";
    case VSieveRefusal::kTooLarge:
      return "QUOTA/MAXSIZE";
    case VSieveRefusal::kTooManyScripts:
      return "QUOTA/MAXSCRIPTS";
    case VSieveRefusal::kQuota:
      return "QUOTA";
    case VSieveRefusal::kFailed:
      return "TRYLATER";
    default:
      return "";
  }
}

}  // namespace

// Every command below answers through here, so kNone gives the plain OK and anything else gives
// the store's text with its code, e.g. kTooLarge gives NO (QUOTA/MAXSIZE) with the size limit in
// the text.
void VManageSieveInput::sendRefusal(VSieveRefusal refusal) {
  if (refusal == VSieveRefusal::kNone) {
    sendOK();
  } else {
    sendNo(VSieveScripts::RefusalText(refusal), RefusalCode(refusal));
  }
}

// Sends the NO itself and returns false, so callers only return; on true nothing has been sent and
// the caller answers. The checks run in order: UTF-8 first, then compiling, then the vacation
// sender.
bool VManageSieveInput::checkScriptText(std::string_view text) {
  if (!VSieveScripts::IsUTF8(text)) {
    sendNo(tScriptNotUTF8);
    return false;
  }
  const VResult<VSieveScript> compiled = VSieveValidator::Compile(text, VSieveScripts::kScriptMax);
  if (!compiled.ok()) {
    sendNo(compiled.status().text());
    return false;
  }
  // A reply may come only from an address the account may send as; a literal :from that is
  // not one is refused now rather than replaced at every delivery.
  const VAccount& account = *userAccount_;
  // This needs a logged-in session, since userAccount_ is dereferenced just above; an address is
  // accepted when MaySendAs allows it for this account.
  const VStatus from = CheckSieveVacationFrom(
      compiled.value(),
      [&account](std::string_view address) { return MaySendAs(account, address); });
  if (!from.ok()) {
    sendNo(from.text());
    return false;
  }
  return true;
}

// HAVESPACE name size
void VManageSieveInput::haveSpaceCommand(const VManageSieveCommand& command) {
  const auto& args = command.arguments;
  // The size must be a number, not a string, so HAVESPACE "a" "10" is refused as wrong arguments.
  if (args.size() != 2 || !args[0].isString || args[1].isString) {
    sendNo(tWrongArguments);
  } else if (!VSieveScripts::IsValidName(args[0].text)) {
    sendRefusal(VSieveRefusal::kBadName);
  } else {
    sendRefusal(VSieveScripts(*userAccount_).haveSpace(args[0].text, std::stoull(args[1].text)));
  }
}

// PUTSCRIPT name script: stored only when the checker accepts it.
void VManageSieveInput::putScriptCommand(const VManageSieveCommand& command) {
  if (!Strings(command, 2)) {
    sendNo(tWrongArguments);
    return;
  }
  const std::string& name = command.arguments[0].text;
  const std::string& text = command.arguments[1].text;
  VSieveScripts scripts(*userAccount_);
  // The name is checked before any space is counted, so "../a" is refused as an invalid name
  // without touching the store.
  if (!VSieveScripts::IsValidName(name)) {
    sendRefusal(VSieveRefusal::kBadName);
    return;
  }
  // Space is checked on the raw byte count before compiling, so a script over the size limit is
  // refused without being compiled.
  if (const VSieveRefusal space = scripts.haveSpace(name, text.size());
      space != VSieveRefusal::kNone) {
    sendRefusal(space);
    return;
  }
  if (!checkScriptText(text)) {
    return;
  }
  // The store can still refuse here even after both checks pass; only success is logged.
  const VSieveRefusal stored = scripts.put(name, text);
  if (stored == VSieveRefusal::kNone) {
    log(kLogMajor, "script '%s' of '%s' stored (%d bytes)", name, userName_, text.size());
  }
  sendRefusal(stored);
}

// CHECKSCRIPT script
void VManageSieveInput::checkScriptCommand(const VManageSieveCommand& command) {
  if (!Strings(command, 1)) {
    sendNo(tWrongArguments);
  } else if (command.arguments[0].text.size() > VSieveScripts::kScriptMax) {
    sendRefusal(VSieveRefusal::kTooLarge);
  } else if (checkScriptText(command.arguments[0].text)) {
    sendOK(tScriptOK);
  }
}

void VManageSieveInput::listScriptsCommand(const VManageSieveCommand& command) {
  if (!command.arguments.empty()) {
    sendNo(tWrongArguments);
    return;
  }
  const auto entries = VSieveScripts(*userAccount_).list();
  // An absent list is reported as a missing folder; an empty list still gets the OK with no lines
  // before it.
  if (!entries) {
    sendRefusal(VSieveRefusal::kNoFolder);
    return;
  }
  std::string lines;
  for (const VSieveScripts::Entry& entry : *entries) {
    // Each name is quoted, and only the active script carries " ACTIVE". The OK follows only if
    // these lines could be sent.
    lines += ManageSieveString(entry.name) + (entry.active ? " ACTIVE\r\n" : "\r\n");
  }
  if (send(lines)) {
    sendOK();
  }
}

// SETACTIVE name; the empty name leaves no script active.
void VManageSieveInput::setActiveCommand(const VManageSieveCommand& command) {
  if (!Strings(command, 1)) {
    sendNo(tWrongArguments);
    return;
  }
  const std::string& name = command.arguments[0].text;
  const VSieveRefusal refusal = VSieveScripts(*userAccount_).setActive(name);
  if (refusal == VSieveRefusal::kNone) {
    log(kLogMajor, "active script of '%s': '%s'", userName_, name);
  }
  sendRefusal(refusal);
}

void VManageSieveInput::getScriptCommand(const VManageSieveCommand& command) {
  if (!Strings(command, 1)) {
    sendNo(tWrongArguments);
    return;
  }
  std::string text;
  const VSieveRefusal refusal = VSieveScripts(*userAccount_).get(command.arguments[0].text, text);
  if (refusal != VSieveRefusal::kNone) {
    sendRefusal(refusal);
  } else if (send("{" + std::to_string(text.size()) + "}\r\n" + text + "\r\n")) {
    sendOK();
  }
}

void VManageSieveInput::deleteScriptCommand(const VManageSieveCommand& command) {
  if (!Strings(command, 1)) {
    sendNo(tWrongArguments);
    return;
  }
  // The active script is refused with code ACTIVE, so a client must SETACTIVE "" first.
  const VSieveRefusal refusal = VSieveScripts(*userAccount_).remove(command.arguments[0].text);
  if (refusal == VSieveRefusal::kNone) {
    log(kLogMajor, "script '%s' of '%s' deleted", command.arguments[0].text, userName_);
  }
  sendRefusal(refusal);
}

void VManageSieveInput::renameScriptCommand(const VManageSieveCommand& command) {
  if (!Strings(command, 2)) {
    sendNo(tWrongArguments);
    return;
  }
  // Renaming onto an existing name gives ALREADYEXISTS; the tests show a renamed active script
  // stays active under its new name.
  sendRefusal(
      VSieveScripts(*userAccount_).rename(command.arguments[0].text, command.arguments[1].text));
}

#pragma once
// VAdminCommand: the zelmora-admin command, which manages domains and accounts of a base
// directory while no server runs on it. It uses the server's own domain and account code,
// and holds the base directory's lock for the whole command, so a server cannot start in the
// middle of a change (and the command refuses while a server holds it). The values of
// account-set and domain-set are checked with the rules the server reads them by
// (VAccount::settingRules, VDomain::settingRules); one refused value writes nothing.
// One command per process; main thread only.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStartOptions.h"

class VAdminCommand {
 public:
  // Exit codes.
  static constexpr int kOK = 0;
  static constexpr int kFailed = 1;          // the operation was refused or failed
  static constexpr int kUsage = kExitUsage;  // the command line or a value in it is wrong
  static constexpr int kServerRuns = 3;      // a server holds the base directory

  // `arguments` without the program name. `input` gives passwords; results go to `out`,
  // errors to `err`.
  VAdminCommand(std::vector<std::string> arguments, std::istream& input, std::ostream& out,
                std::ostream& err);
  // `environmentBase` is the ZelmBase environment value (or null); `hostName` the main domain
  // name when the settings name none.
  int run(const char* environmentBase, std::string_view hostName);

  static std::string Usage();

 private:
  // Each runs with the accounts layer started.
  int dispatch(const std::string& command, const std::vector<std::string>& args);
  int listDomains();
  int listAccounts(const std::vector<std::string>& args);
  int createAccount(const std::vector<std::string>& args);
  int renameAccount(const std::vector<std::string>& args);
  int removeAccount(const std::vector<std::string>& args);
  int setPassword(const std::vector<std::string>& args);
  int setAccountOptions(const std::vector<std::string>& args);
  int setDomainOptions(const std::vector<std::string>& args);
  int showQueue();
  // Prints the settings reference; kFailed when a rule and the descriptions disagree.
  int printSettingsReference();
  // Prints the error text of a failed operation and returns kFailed.
  int fail(std::string_view text);
  // Prints what is wrong with the command line and the usage text; returns kUsage.
  int refuseCommandLine(std::string_view problem);
  // Prints why a setting given on the command line is refused; returns kUsage.
  int refuseValue(std::string_view text);

  std::vector<std::string> arguments_;
  std::istream& input_;
  std::ostream& out_;
  std::ostream& err_;
  std::string base_;
};

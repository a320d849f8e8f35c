#pragma once
// VAdminCommand: the zelmora-admin command, which manages the domains, accounts, access rights
// and queue of a base directory. The same dispatch runs in two places:
// - no server runs: the tool starts the accounts layer on the files itself and holds the base
//   directory's lock for the whole command, so a server cannot start in the middle of a change;
// - a server holds the base directory: the tool sends the command over the control socket
//   (VControlServer) and the server applies it with Apply() to its live domains, accounts and
//   queue, under their own locks, as its web pages do.
// The values of account-set, domain-set and rights are checked with the rules the server reads
// them by (VAccount::settingRules, VDomain::settingRules, the four rights); one refused value
// writes nothing. One command per object; the tool runs one per process.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/VControlProtocol.h"
#include "core/VSettings.h"
#include "core/VStartOptions.h"
#include "net/VTLSCertificates.h"

class VAdminCommand {
 public:
  // Exit codes.
  static constexpr int kOK = 0;
  static constexpr int kFailed = 1;          // the operation was refused or failed
  static constexpr int kUsage = kExitUsage;  // the command line or a value in it is wrong
  static constexpr int kServerRuns = 3;      // a server holds the base directory, unreachable

  // `arguments` without the program name. `input` gives passwords; results go to `out`,
  // errors to `err`.
  VAdminCommand(std::vector<std::string> arguments, std::istream& input, std::ostream& out,
                std::ostream& err);
  // `environmentBase` is the ZelmBase environment value (or null); `hostName` the main domain
  // name when the settings name none.
  int run(const char* environmentBase, std::string_view hostName);

  static std::string Usage();

  // ---- Control (VAdminCommand_Control.cpp) ---------------------------------------------------
  // In the running server: applies a request from the control socket to the live objects;
  // `who` names the client in the queue's log lines.
  static VControlReply Apply(const VControlRequest& request, std::string_view who);

 private:
  // Sends the command to the server that holds the base directory and prints its reply.
  int runOnServer(const std::vector<std::string>& args);
  // Each runs with the accounts layer started.
  int dispatch(const std::string& command, const std::vector<std::string>& args);
  int listDomains();
  int listAccounts(const std::vector<std::string>& args);
  int createAccount(const std::vector<std::string>& args);
  int renameAccount(const std::vector<std::string>& args);
  int removeAccount(const std::vector<std::string>& args);
  int setAccountOptions(const std::vector<std::string>& args);
  int setDomainOptions(const std::vector<std::string>& args);

  // ---- Passwords (VAdminCommand_Passwords.cpp) ----------------------------------------------
  // "account-password NAME [--hash]": a password, or an imported crypt(3) hash, from the input.
  int setPassword(const std::vector<std::string>& args);
  // "hash-passwords": every clear password that APOP does not need becomes a hash; lists the
  // accounts changed.
  int hashPasswords();

  // ---- Rights (VAdminCommand_Rights.cpp) ------------------------------------------------------
  // "rights NAME [+RIGHT|-RIGHT ...]": changes, then shows, the rights of a main-domain account.
  int changeRights(const std::vector<std::string>& args);

  // ---- Queue (VAdminCommand_Queue.cpp) -------------------------------------------------------
  int showQueue();
  // "queue delete|retry ID...": only through a running server, which owns the queue.
  int actOnQueue(const std::vector<std::string>& args);

  // ---- DKIM (VAdminCommand_DKIM.cpp) ---------------------------------------------------------
  // "dkim-keygen DOMAIN [--selector S] [--algorithm rsa|ed25519] [--inactive]": a new key for
  // the domain ("*": the main one) under S (default "z" and the year and month, UTC), RSA 2048
  // unless ed25519, active unless --inactive; never replaces a selector's key. Prints the
  // record to publish as a zone-file line.
  int generateDKIMKey(const std::vector<std::string>& args);

  // ---- DNS (VAdminCommand_DNS.cpp) -----------------------------------------------------------
  // "dns-records [DOMAIN]": the zone-file lines of the records the domain should publish.
  int printDNSRecords(const std::vector<std::string>& args);
  // "dns-check [DOMAIN]": a line per record as the name servers answer it; kFailed unless every
  // required record is ok. Without a server the tool runs the resolver itself.
  int checkDNSRecords(const std::vector<std::string>& args);
  // Without a server: starts the resolver as the server would run it ("DNSServers" and
  // "DNSTimeout" of Main.settings); true when it did, and the caller then closes it.
  bool startOwnResolver();
  // "dns-update set-txt NAME VALUE... [--ttl N]" / "dns-update delete-txt NAME": replaces or
  // deletes the TXT records of NAME at the primary name server ("DNSUpdateServer"), as the
  // ACME client does with its challenge records; prints "set TXT NAME" or "deleted TXT NAME",
  // or fails with the update's error text. Without a server the tool reads the update
  // settings of Main.settings and runs the resolver itself.
  int updateDNS(const std::vector<std::string>& args);
  // Without a server: the update settings of Main.settings, a relative key file found under the
  // base directory; false (with the message printed) when they are not valid.
  bool useStoredUpdateSettings();

  // ---- DNS publication (VAdminCommand_DNSPublish.cpp) ---------------------------------------
  // "dns-publish DOMAIN [--spf] [--dmarc]": publishes the records the server keeps current for
  // the domain by dynamic update now (and SPF and DMARC when asked), whatever its
  // "DNSUpdateRecords"; a line per record set, kFailed when one was refused.
  int publishDNS(const std::vector<std::string>& args);
  // "dkim-rotation DOMAIN [status]" / "dkim-rotation DOMAIN step [--now TIME]": the state of the
  // domain's DKIM rotation, or one step of it taken now or at TIME (seconds since 1970 or
  // YYYY-MM-DDTHH:MM:SSZ): for planning, and for tests on a clock of their own.
  int rotateDKIM(const std::vector<std::string>& args);
  // Without a server: the services from the modules' settings files (the server's own
  // listeners when live), and the keys of the host's TLSA records from the certificate files.
  void useStoredSettings();
  // The key a server started now would present for MailHostName (VAdminCommand_TLS.cpp: its
  // stored certificate, else the default one) and the ACME client's next key, from the files.
  static std::pair<std::string, std::string> StoredMailHostKeys(
      const std::string& base, const std::optional<VSettings>& mainSettings);

  // ---- SPF (VAdminCommand_SPF.cpp) -----------------------------------------------------------
  // "check-spf IP HELO MAIL-FROM": the SPF result word alone on the first line, then the
  // reason (and the explanation of a "fail" when the domain gives one). An empty MAIL FROM
  // ("" or "<>") checks the HELO identity. kOK whatever the result; kUsage for a bad address.
  int checkSPF(const std::vector<std::string>& args);

  // ---- Message (VAdminCommand_Message.cpp) -------------------------------------------------
  // "check-message FILE --ip IP --helo NAME [--mail-from ADDR]": the "Authentication-Results:"
  // field (and the junk mark) the server would put on that message from that client, then
  // the refusal it would answer with, if any. kOK whatever the results.
  int checkMessage(const std::vector<std::string>& args);
  // Without a server: "SenderChecks", "DMARCEnforce" and "SPFRejectFail" from SMTP.settings.
  void useStoredSenderChecks();

  // ---- Sieve (VAdminCommand_Sieve.cpp) ------------------------------------------------------
  // "sieve-check FILE": "ok", or the first fault as "line N: reason" (then kFailed).
  int checkSieveScript(const std::string& path);

  // ---- TLS (VAdminCommand_TLS.cpp) -----------------------------------------------------------
  // "tls-reload": the running server loads its certificate files (and Settings/Certificates)
  // again; refused without one.
  int reloadTLS();
  // "tls-reports send [DAY]": the running server sends the SMTP TLS reports now.
  int sendTLSReports(const std::vector<std::string>& args);

  // ---- DMARC reports (VAdminCommand_DMARCReports.cpp) -----------------------------------------
  // "dmarc-reports send [DAY]": the running server sends the DMARC aggregate reports now.
  int sendDMARCReports(const std::vector<std::string>& args);
  // "certificates": name, issuer, expiry, source and next renewal of each certificate the
  // server serves; without a server, of the files it would load. Warns on standard error of
  // those that end within 14 days.
  int listCertificates();
  // The certificates the running server serves; without one, those of the files it would load.
  std::vector<VCertificateInfo> servedCertificates();

  // ---- Doctor (VAdminCommand_Doctor.cpp) -----------------------------------------------------
  // "doctor [DOMAIN] [--port25 DOMAIN]": every deliverability check of the server and of the
  // domain (default: every domain), a line each ("ok", "warn" or "fail", the check, what was
  // found and the fix); kFailed when any failed. --port25 also connects to port 25 of that
  // domain's first mail exchanger. A full run through the server becomes its latest results.
  int runDoctor(const std::vector<std::string>& args);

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
  bool live_ = false;  // run by the server on its live objects (Apply)
  std::string who_;    // the client, when live
  // Main.settings as stored, read by run() without a server; none when absent or unreadable.
  std::optional<VSettings> mainSettings_;
};

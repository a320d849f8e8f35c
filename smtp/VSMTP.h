#pragma once
// VSMTP: the module "SMTP". It owns the SMTP listener whose VSMTPInput sessions receive
// mail, claims the addresses that must leave the server (its routing hook), takes their
// batches from the enqueuer, and holds the relay-policy switches the sessions consult.
//
// Threads: created, configured and closed on the main thread; settings may also change on
// a web thread while the routing hook runs on the enqueuer and on every SMTP session thread.
// The switches are atomic; the fixed relay host name is guarded by serverNameLock_ (a leaf).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/VLock.h"
#include "core/VModule.h"
#include "core/VSettingRule.h"
#include "core/VText.h"
#include "net/VListener.h"
#include "web/VModulePages.h"

class VSMTP : public VModule, public VModuleControls {
 public:
  static constexpr const char* tModuleName = "SMTP";
  static constexpr const char* keyRelayStrangers = "RelayStrangers";
  static constexpr const char* keyVerifyReturnPath = "VerifyReturnPath";
  static constexpr const char* keyForeignServer = "ForeignServer";
  static constexpr const char* keyUseForeignServer = "UseForeignServer";
  static constexpr const char* keyPOPBeforeSMTP = "POPBeforeSMTP";
  static constexpr const char* keyListener = "Listener";
  // Message submission (RFC 6409): plain with STARTTLS, and implicit TLS (RFC 8314). AUTH is
  // offered on these two only, and only under TLS.
  static constexpr const char* keySubmissionListener = "SubmissionListener";
  static constexpr const char* keySubmissionsListener = "SubmissionsListener";
  static constexpr VSettingRule ruleRelayStrangers = VSettingRule::Switch(keyRelayStrangers);
  static constexpr VSettingRule ruleVerifyReturnPath = VSettingRule::Switch(keyVerifyReturnPath);
  static constexpr VSettingRule ruleUseForeignServer = VSettingRule::Switch(keyUseForeignServer);
  static constexpr VSettingRule rulePOPBeforeSMTP = VSettingRule::Switch(keyPOPBeforeSMTP);
  // A host name, with ":port" when it is not the relay port.
  static constexpr VSettingRule ruleForeignServer =
      VSettingRule::Text(keyForeignServer, kAddressStringMax);
  static constexpr VSettingRule settingRules[] = {ruleRelayStrangers,
                                                  ruleVerifyReturnPath,
                                                  ruleUseForeignServer,
                                                  ruleForeignServer,
                                                  VSettingRule::Dictionary(keyListener),
                                                  VSettingRule::Dictionary(keySubmissionListener),
                                                  VSettingRule::Dictionary(keySubmissionsListener),
                                                  rulePOPBeforeSMTP};
  // Stands in for the provider's relay until the administrator names the real one.
  static constexpr const char* tDefaultForeignServer = "mail.provider.example";
  static constexpr std::uint16_t kSMTPPort = 25;
  static constexpr std::uint16_t kAlternateSMTPPort = 8025;
  static constexpr std::uint16_t kSubmissionPort = 587;
  static constexpr std::uint16_t kAlternateSubmissionPort = 8587;
  static constexpr std::uint16_t kSubmissionsPort = 465;
  static constexpr std::uint16_t kAlternateSubmissionsPort = 8465;
  static constexpr std::uint16_t kDefaultChannels = 50;
  // One client address holds at most a tenth of a listener's channels (VListener).
  static constexpr std::int32_t kAddressShare = 10;
  static constexpr const char* tBadIPAddressFormat = "bad IP address format";
  static constexpr const char* tTooManyConnections = "too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "too many connections from your address, try later";

  // The module with its listener (still closed until its settings arrive); nullptr when
  // the listener cannot be made. Logs "SMTP installed".
  static std::unique_ptr<VModule> Create();
  ~VSMTP() override;

  // What the listener tells a connection it turns away: "421 <server name> <text>" CR LF.
  static std::string BusyReply(VAdmission reason);

  // Routing hook: bracketed and dotted IPv4 destinations, "host.smtp" forced routes, and in
  // the final pass every remote domain (see VSMTP.cpp).
  std::optional<VRouteResult> routeAddress(std::string& domain, std::string& localName,
                                           bool final) override;
  // Hands the batch to the delivery channels.
  void enqueue(const std::shared_ptr<VMessage>& message, std::string_view host, VAddress* head,
               VAddress* tail) override;
  bool relays() const override { return true; }
  void withHostsQueue(const std::function<void(VHostsQueue&)>& visit) override;
  void countOpenSessions(VMetrics::Gauges& gauges) override;
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  void close() override;
  // The SMTP page's controls: relay policy, size limit, delivery channels and the listener
  // (VSMTP_Web.cpp). A refused value changes nothing.
  bool webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) override;

  bool shouldCheckMailFrom() const { return checkMailFrom_.load(); }
  bool canRelayStrangers() const { return relayStrangers_.load(); }
  // "POPBeforeSMTP": whether a host whose user logged in with POP3 or IMAP a short while ago
  // (a temporary client of VIPLists) may relay without AUTH. Such a host is still no client
  // host: its mail is checked as a stranger's and never signed.
  bool relaysForRecentLogins() const { return popBeforeSMTP_.load(); }
  // Start-up, before the settings are read: gives SMTP.settings the "POPBeforeSMTP" key when
  // it lacks it, so that the choice stays what it was. A base that had no settings folder
  // when this process started (`newBase`) is a new installation and gets NO; a base made by
  // an older version, which relayed for POP3 and IMAP clients unasked, gets YES (written
  // into its file, or into a new file with the log level such a base had).
  static VStatus UpgradeSettingsFile(bool newBase);
  bool viaFixedServer() const { return viaForeignMailServer_.load(); }
  std::string foreignServerName() const;
  // Releases the held messages of `domain` (ETRN); the number released.
  int wakeupDomain(std::string_view domain);
  // Closes the listeners: no new SMTP connections.
  void closeReceiving();
  // The listeners, or nullptr once closed.
  VListener* listener() { return listener_.get(); }
  VListener* submissionListener() { return submissionListener_.get(); }
  VListener* submissionsListener() { return submissionsListener_.get(); }

 private:
  VSMTP();
  // Applies the listener dictionary under `key`, or the defaults without one.
  bool setListenerSettings(VListener& listener, const VSettings& settings, const char* key);

  // Main thread only: port 25, 587 and 465.
  std::unique_ptr<VListener> listener_;
  std::unique_ptr<VListener> submissionListener_;
  std::unique_ptr<VListener> submissionsListener_;
  std::atomic<bool> checkMailFrom_{false};
  // No open relay unless the administrator asks for one.
  std::atomic<bool> relayStrangers_{false};
  std::atomic<bool> viaForeignMailServer_{false};
  std::atomic<bool> popBeforeSMTP_{false};
  mutable VLock serverNameLock_{"SMTP relay host"};
  std::string foreignMailServerName_;  // guarded by serverNameLock_
};

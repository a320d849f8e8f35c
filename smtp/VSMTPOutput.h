#pragma once
// VSMTPOutput: the SMTP delivery channels. The SMTP module hands every batch of addresses
// routed to a remote host to enqueue(); a host queue keeps them per destination. A sender
// thread takes each host whose time has come and starts an output channel for it on the
// channels' dispatcher: the channel finds the relays of the host (MX records by preference,
// else the host's own address), refuses to talk to itself, connects, and sends the host's
// batches one after another over that connection with the SMTP client dialogue. Each
// outcome goes back per address to the dequeuer. A host with many waiting batches may get
// parallel channels, and a wakener thread can ask a backup server to flush our mail (ETRN).
//
// Threads: the sender, the wakener and one stream thread per channel. The channels lock
// ("SMTP output channels") guards the list of served hosts, their records and the batches'
// busy marks; it is never held while talking to the network, and it is taken before the
// host queue's lock, never after it. Settings are atomics read by every thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VSettingRule.h"
#include "mailauth/VMTASTSFetch.h"
#include "net/VStream.h"
#include "queue/VEnvelope.h"
#include "smtp/VRelayTLSPolicy.h"
#include "smtp/VSMTPRelays.h"

class VAddress;
class VMessage;
class VSMTP;
class VSettings;
struct messageBatch;
struct outputHost;
class VHostsQueue;

// The outcome of sending one batch, or of finding and reaching a relay.
struct VSMTPError {
  std::string report;   // the report text ("^0" left for the address)
  bool fatal = false;   // permanent: fail at once instead of retrying
  bool broken = false;  // the connection failed; the batch stays queued
};

class VSMTPOutput : public VStream {
 public:
  // Settings of the SMTP module that belong to delivery.
  static constexpr const char* keyMaxOutputChannels = "MaxOutputChannels";
  static constexpr const char* keyMaxAttemptsTime = "MaxAttemptsTime";
  static constexpr const char* keyDelayFailedTime = "DelayFailedTime";
  static constexpr const char* keyChannelsPerHost = "ChannelsPerHost";
  static constexpr const char* keyStartParallel = "StartParallel";
  static constexpr const char* keySendWakeups = "SendWakeups";
  static constexpr const char* keyBackupServer = "BackupServer";
  static constexpr const char* keyWakeupInterval = "WakeupInterval";
  static constexpr const char* keyDelayFailedFrom = "DelayFailedFrom";
  static constexpr const char* keyDelayFailedRecipient = "DelayFailedRecipient";
  static constexpr const char* keyRelayPort = "RelayPort";
  static constexpr const char* keyConnectTimeout = "ConnectTimeout";
  static constexpr const char* keyRelayReplyTimeout = "RelayReplyTimeout";
  static constexpr const char* keyRequireTLSForeignServer = "RequireTLSForeignServer";
  static constexpr const char* keyRequireTLSDomains = "RequireTLSDomains";
  static constexpr const char* keyRelayAddressOrder = "RelayAddressOrder";
  static constexpr const char* keyMTASTSOutgoing = "MTASTSOutgoing";

  // The text goes out in 64 KB blocks: with 4 KB a megabyte took 256 writes and conversions.
  static constexpr std::size_t kFileBufferSize = 64 * 1024;
  static constexpr std::size_t kSendBufferSize = kFileBufferSize + 10;
  static constexpr std::size_t kRelayNameMax = 254;
  static constexpr std::int32_t kMaxTimeDelta = 2592000;  // 30 days
  // What the delivery keys accept; setSettings reads with these ranges.
  static constexpr VSettingRule ruleMaxOutputChannels =
      VSettingRule::Number(keyMaxOutputChannels, 0, 2000);
  static constexpr VSettingRule ruleMaxAttemptsTime =
      VSettingRule::Seconds(keyMaxAttemptsTime, 0, kMaxTimeDelta);
  static constexpr VSettingRule ruleDelayFailedTime =
      VSettingRule::Seconds(keyDelayFailedTime, 0, kMaxTimeDelta);
  static constexpr VSettingRule ruleChannelsPerHost =
      VSettingRule::Number(keyChannelsPerHost, 1, 10);
  static constexpr VSettingRule ruleStartParallel =
      VSettingRule::Seconds(keyStartParallel, 15, 3600);
  static constexpr VSettingRule ruleSendWakeups = VSettingRule::Switch(keySendWakeups);
  static constexpr VSettingRule ruleBackupServer =
      VSettingRule::Text(keyBackupServer, kRelayNameMax);
  static constexpr VSettingRule ruleWakeupInterval =
      VSettingRule::Seconds(keyWakeupInterval, 15, 86400);
  static constexpr VSettingRule ruleDelayFailedFrom =
      VSettingRule::Seconds(keyDelayFailedFrom, 0, kMaxTimeDelta);
  static constexpr VSettingRule ruleDelayFailedRecipient =
      VSettingRule::Seconds(keyDelayFailedRecipient, 0, kMaxTimeDelta);
  static constexpr VSettingRule ruleRelayPort = VSettingRule::Number(keyRelayPort, 1, 65535);
  static constexpr VSettingRule ruleConnectTimeout =
      VSettingRule::Seconds(keyConnectTimeout, 1, 600);
  static constexpr VSettingRule ruleRelayReplyTimeout =
      VSettingRule::Seconds(keyRelayReplyTimeout, 1, 3600);
  static constexpr VSettingRule ruleRequireTLSForeignServer =
      VSettingRule::Switch(keyRequireTLSForeignServer);
  // Domain names separated by commas or blanks.
  static constexpr std::size_t kRequireTLSDomainsMax = 4095;
  static constexpr VSettingRule ruleRequireTLSDomains =
      VSettingRule::Text(keyRequireTLSDomains, kRequireTLSDomainsMax);
  // "IPv4 first", "IPv6 first" or "IPv4 only" (tRelayAddressOrders).
  static constexpr VSettingRule ruleRelayAddressOrder =
      VSettingRule::Choice(keyRelayAddressOrder, tRelayAddressOrders);
  static constexpr VSettingRule ruleMTASTSOutgoing = VSettingRule::Switch(keyMTASTSOutgoing);
  static constexpr VSettingRule settingRules[] = {ruleMaxOutputChannels,
                                                  ruleChannelsPerHost,
                                                  ruleRelayPort,
                                                  ruleConnectTimeout,
                                                  ruleRelayReplyTimeout,
                                                  ruleMaxAttemptsTime,
                                                  ruleDelayFailedTime,
                                                  ruleDelayFailedFrom,
                                                  ruleDelayFailedRecipient,
                                                  ruleStartParallel,
                                                  ruleSendWakeups,
                                                  ruleBackupServer,
                                                  ruleWakeupInterval,
                                                  ruleRequireTLSForeignServer,
                                                  ruleRequireTLSDomains,
                                                  ruleMTASTSOutgoing,
                                                  ruleRelayAddressOrder};
  static constexpr std::size_t kRelayAddressesMax = 19;
  static constexpr int kCommandWriteTimeOut = 60;
  static constexpr int kTLSHandshakeTimeOut = 60;
  // One reply of a relay: more lines or bytes than this, and the relay is given up on.
  static constexpr std::size_t kReplyLinesMax = 200;
  static constexpr std::size_t kReplyBytesMax = 64 * 1024;
  // What a reply is awaited for; each has its own share of "RelayReplyTimeout".
  enum class VReplyWait { kGreeting, kCommand, kDataStart, kDataBlock, kDataEnd };
  static constexpr std::uint32_t kParallelAfterFailure = 300;  // seconds
  static constexpr std::uint32_t kWakeupPerDomainInterval = 60;
  static constexpr std::size_t kWakeupMemoryMax = 1000;  // domains remembered for that

  // Starts the host queue, the channels' dispatcher and both threads. False, with nothing
  // left running, when one of them cannot be made.
  static bool start(VSMTP& module);
  // Stops the threads and the channels; every address still queued is given back.
  static void close();
  static bool isRunning();
  // Calls `visit` with the host queue while the channels run (for the queue pages).
  static void withHostsQueue(const std::function<void(VHostsQueue&)>& visit);

  // Queues the chain of addresses from `head` to `tail` of `message` for `host`.
  static void enqueue(const std::shared_ptr<VMessage>& message, std::string_view host,
                      VAddress* head, VAddress* tail);
  // ETRN: mail waiting for `domain` is tried at once; the number of batches waiting for it.
  // A domain is woken at most once a minute.
  static int wakeupDomain(std::string_view domain);

  static void getSettings(VSettings& settings);
  // Reads the delivery keys; a missing key keeps its value. False at the first unacceptable
  // one. With none, nothing changes.
  static bool setSettings(const VSettings* settings);
  // Back to the defaults (a module without settings).
  static void resetSettings();

  // Names of the hosts waiting in the queue and being served, for pages and tests.
  static std::vector<std::string> waitingHostNames();

  explicit VSMTPOutput(VSMTP& module);
  ~VSMTPOutput() override;

  // ---- Pure pieces of the dialogue, public for tests -------------------------------------

  // Whether a greeting line announces ESMTP: "ESMTP" followed by at least two characters,
  // searched after the reply code. Only the log says it: every relay is greeted with EHLO.
  static bool GreetingAnnouncesESMTP(std::string_view line);
  // A reply to EHLO after which HELO is tried.
  static bool EhloNotUnderstood(int code);
  // A report template filled in: ^1 a line break, ^2 the host, ^3 the last reply line, ^4
  // `text`, ^5 the relay name; ^0 is left for the address.
  static std::string FillReport(std::string_view pattern, std::string_view host,
                                std::string_view reply, std::string_view text,
                                std::string_view relay);
  // How long a reply may take in all, from "RelayReplyTimeout" (300 s by default, giving
  // the times of RFC 5321 4.5.3.2: 5 minutes, 2 for DATA, 3 per block of text, 10 for the
  // final dot).
  static std::chrono::milliseconds ReplyTime(VReplyWait wait, std::int32_t replyTimeout);
  // The TLS a relay is owed from its domain's MTA-STS mode (kNone without a policy) and
  // whether "RequireTLSDomains" names the domain: enforce, else required, else testing, else
  // opportunistic. DANE, when found, comes before all of them.
  static VRelayTLSKind ChooseRelayTLSKind(VMTASTSPolicyMode stsMode, bool tlsRequired);
  // Whether `domain` is named in a "RequireTLSDomains" text (letter case ignored).
  static bool DomainListNames(std::string_view list, std::string_view domain);

 protected:
  void setBufferSizes() override;
  void processOutput(const std::shared_ptr<void>& parm) override;
  void cleanup() override;

 private:
  friend struct VSMTPOutputTestAccess;

  // ---- Channel (VSMTPOutput.cpp) ----
  bool getNextBatch();
  void giveBackBatch();
  void finishBatch(const std::optional<VSMTPError>& error);
  void failHost(const VSMTPError& error);
  std::string hostNameForReports() const;

  // ---- Connection (VSMTPOutput_Connection.cpp) ----
  std::optional<VSMTPError> openMailConnection();
  std::optional<VSMTPError> connectToNamedHost(std::string_view name);
  std::optional<VSMTPError> connectThroughMXRecords();
  std::optional<std::string> searchRelay(std::string_view relayName);
  std::optional<std::string> tryConnect();
  std::optional<std::string> readGreeting();
  bool isOurselves(const std::vector<VIPAddress>& addresses, std::uint16_t port) const;

  // ---- Queue (VSMTPOutput_Queue.cpp) ----
  void tryToCreateParallelChannel();
  bool checkIfCanRelay();
  void delayOrRejectAddress(VAddress* address);
  void reenqueueDelayedAddresses();
  void failAddress(VAddress* address, std::string_view report);

  // ---- Stream (VSMTPOutput_Stream.cpp) ----
  // EHLO (or HELO), then STARTTLS when the relay offers it and EHLO again under TLS. A relay
  // whose handshake fails is connected to again and served in the clear: the encryption is
  // opportunistic, the delivery is not.
  bool sendHello();
  // EHLO, or HELO when the relay does not take EHLO (or closes the connection at it).
  bool sayHello();
  bool sayHeloOnly();
  enum class VTLSOutcome { kStarted, kRefused, kFailed };
  VTLSOutcome startTLSWithRelay();
  std::optional<VSMTPError> startRemoteQueues();
  std::optional<VSMTPError> sendBatch();
  // The outcome of a connection that failed or was given up on: a temporary failure.
  VSMTPError brokenConnection() const;
  bool sendReset();
  bool sendQuit();

  // ---- Policy (VSMTPOutput_Policy.cpp) ----
  // Looks up the MTA-STS policy of the recipient domain, once per channel; nothing for the
  // smart host, an address literal, the wakeup channel or with "MTASTSOutgoing" off.
  void lookUpDomainPolicy();
  // Sets `relayPolicy_`, what TLS this channel owes `relayName` (MTA-STS, "RequireTLSDomains",
  // or STARTTLS when offered; DANE later, by chooseDANEPolicy); also shown on the host for the
  // queue pages.
  void chooseRelayPolicy(std::string_view relayName);
  // Whether "RequireTLSDomains" (or "RequireTLSForeignServer") names this destination.
  bool tlsRequired() const;
  // Under an enforced MTA-STS policy, whether `relayName` may be tried at all.
  bool relayAllowedByPolicy(std::string_view relayName) const;
  // The report when an enforced policy names none of the domain's MX hosts.
  std::string noPolicyRelayReport();
  // Once per connection attempt under TLS or a policy: how it went, for the TLS reports.
  void recordTLSResult(VTLSResultType result, std::string_view detail = {});
  // The certificate check's finding as a report type.
  VTLSResultType certificateFailureType() const;
  // Shows `relayPolicy_` on the host, for the queue pages, and logs it.
  void showRelayPolicy(std::string_view relayName);

  // ---- DANE (VSMTPOutput_DANE.cpp) ----
  // The DANE policy of `relayName` (an MX host, or the host itself without MX records):
  // none when DANE does not apply (no validating resolvers, unsigned or no TLSA records, the
  // smart host, a backup server, an address literal), a kDANE policy, or an error when the
  // validating resolver failed or found the records bogus: a temporary failure of the relay.
  // A kDANE policy without usable records asks for TLS without authentication.
  VResult<std::optional<VRelayTLSPolicy>> danePolicyForRelay(std::string_view relayName);
  // For the relay about to be connected to: a DANE policy, when there is one, replaces the
  // one chooseRelayPolicy chose; the error text when the relay must not be used now (its
  // records could not be validated), recorded for the TLS reports.
  std::optional<std::string> chooseDANEPolicy(std::string_view relayName);
  // STARTTLS accepted under a kDANE policy: the handshake checks the certificate against its
  // usable records (without any, TLS without authentication).
  bool startDANETLS(std::string_view relayName);

  // ---- Commands (VSMTPOutput_Commands.cpp) ----
  bool sendAddresses();
  bool sendMessageBody();

  // ---- Service (VSMTPOutput_Service.cpp) ----
  bool sendCommand(std::string_view command, std::optional<std::string_view> parameter,
                   bool brackets, std::string_view options = {});
  // Reads one whole reply; false when the connection failed or the reply broke a limit
  // (replyFault_ then says which).
  bool readResponseLines(VReplyWait wait, bool ehlo = false);
  bool replyFailed(std::string_view why);
  int dataBlockSeconds() const;
  std::string reportFor(std::string_view pattern, std::string_view text = {}) const;
  std::string cleanLastReply() const;

  VSMTP& smtp_;
  int respCode_ = 0;
  std::string lastReply_;  // the last reply line, without its line end
  bool extendedService_ = false;
  bool supportsDSN_ = false;
  bool supportsSIZE_ = false;
  bool supportsSTARTTLS_ = false;
  bool isWakeupChannel_ = false;
  VRelayTLSPolicy relayPolicy_;        // for the relay being talked to
  std::optional<VMTASTSOutcome> sts_;  // the recipient domain's MTA-STS, once looked up
  std::string replyFault_;             // why the last reply was given up on; empty when it was not
  std::shared_ptr<outputHost> theHost_;
  messageBatch* theBatch_ = nullptr;
  std::unique_ptr<messageBatch> delayed_;
  std::uint16_t relayPort_ = 25;
};

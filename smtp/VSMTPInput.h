#pragma once
// VSMTPInput: one incoming SMTP connection (RFC 821 with EHLO, SIZE, DSN, ETRN and
// pipelining), run on a stream thread of the SMTP module's listener. Each accepted message
// becomes a queue file: envelope lines, a "Received:" header and the text, submitted to the
// enqueuer after the final ".". Recipients are routed at RCPT time; the IP lists and DNS
// decide whether the client may relay.
//
// Threads: a session object belongs to its stream thread. The class-wide size limit is
// atomic (the settings page changes it while sessions read it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VRouteResult.h"
#include "core/VSettingRule.h"
#include "net/VStream.h"
#include "queue/VEnvelope.h"
#include "smtp/VQueueFileSink.h"
#include "smtp/VSMTPInputState.h"
#include "smtp/VSMTPSender.h"

class VAccount;
class VMilterChain;
class VMilterFeed;
struct VMilterChangeLimits;
struct VMilterOutcome;
struct VMilterReply;
class VMessageSigner;
class VSMTP;
class VSenderAuthentication;
class VSPFVerdictCache;
class VSettings;
class VTempFile;

class VSMTPInput : public VStream {
 public:
  static constexpr const char* keyInputSizeLimit = "InputSizeLimit";
  static constexpr const char* keyMaxRecipients = "MaxRecipients";
  // Without a setting one stranger could store any size twice (queue file and mailbox).
  static constexpr std::int32_t kDefaultInputSizeLimit = 50 * 1024 * 1024;
  // Recipients of one transaction; RFC 5321 asks a server to take at least 100.
  static constexpr std::int32_t kDefaultMaxRecipients = 1000;
  static constexpr std::int32_t kLeastMaxRecipients = 100;
  // -1: no limit.
  static constexpr VSettingRule ruleInputSizeLimit =
      VSettingRule::Number(keyInputSizeLimit, -1, 2147483647);
  static constexpr VSettingRule ruleMaxRecipients =
      VSettingRule::Number(keyMaxRecipients, kLeastMaxRecipients, 2147483647);
  // A session that sends no message is not kept for ever (VSMTPInput_Limits.cpp): seconds
  // from the greeting, or from the last message, until the next message's DATA; commands
  // that do nothing (NOOP, RSET, HELP, VRFY, ETRN, HELO, EHLO, refused ones) and
  // transactions (MAIL) between two messages.
  static constexpr const char* keyMaxTimeWithoutMessage = "MaxTimeWithoutMessage";
  static constexpr const char* keyMaxIdleCommands = "MaxIdleCommands";
  static constexpr const char* keyMaxEmptyTransactions = "MaxEmptyTransactions";
  static constexpr std::int32_t kDefaultMaxTimeWithoutMessage = 300;
  static constexpr std::int32_t kDefaultMaxIdleCommands = 20;
  static constexpr std::int32_t kDefaultMaxEmptyTransactions = 10;
  static constexpr VSettingRule ruleMaxTimeWithoutMessage =
      VSettingRule::Seconds(keyMaxTimeWithoutMessage, 1, 3600);
  static constexpr VSettingRule ruleMaxIdleCommands =
      VSettingRule::Number(keyMaxIdleCommands, 1, 1000);
  static constexpr VSettingRule ruleMaxEmptyTransactions =
      VSettingRule::Number(keyMaxEmptyTransactions, 1, 1000);
  static constexpr VSettingRule settingRules[] = {ruleInputSizeLimit, ruleMaxRecipients,
                                                  ruleMaxTimeWithoutMessage, ruleMaxIdleCommands,
                                                  ruleMaxEmptyTransactions};
  static constexpr int kCommandTimeOut = 300;  // seconds a whole command line may take
  static constexpr int kReplyTimeOut = 120;
  static constexpr std::size_t kHeloAddressesMax = 19;
  static constexpr std::size_t kEnvelopeLineMax = 300;
  // More "Received:" lines than this in a message means it is looping.
  static constexpr std::uint32_t kMaxReceivedHeaders = 100;
  // Bytes of a logged-in user's message kept to check its "From:" header.
  static constexpr std::size_t kHeaderCaptureMax = 256 * 1024;

  // Session states, kept in the stream's status.
  enum State : std::int32_t {
    kEnding = 0,
    kHello = 1,
    kReady = 2,
    kInTransaction = 3,
    kFailedStep = 4,
    kMailFrom = 5,
    kCheckingSender = 6,
    kReceiving = 7,
    kQuitting = 8,
    kETRN = 9,
    kCheckingRelay = 10,
  };

  // `module` is not owned; it owns the listener whose threads run this session. A session of
  // a submission port offers AUTH once TLS is on.
  explicit VSMTPInput(VSMTP& module, bool submission = false);
  ~VSMTPInput() override;

  // The class settings, kept in the SMTP module's file: "InputSizeLimit", -1 (no limit) to
  // 2147483647 bytes of queue file (50 MB when not set), "MaxRecipients", 100 to
  // 2147483647 recipients of one transaction (1000 when not set), and the three limits of a
  // session without a message above. setSettings(nullptr) restores the defaults; a missing
  // key keeps the current value.
  static void getSettings(VSettings& settings);
  static bool setSettings(const VSettings* settings);
  static std::int32_t inputSizeLimit() { return inputSizeLimit_.load(); }
  static std::int32_t maxRecipients() { return maxRecipients_.load(); }

 protected:
  void processInput() override;
  // Discards the queue file being composed, if any, and forgets the connection (the mail
  // filters' connection closes).
  void cleanup() override;

 private:
  // Commands (VSMTPInput.cpp)
  void greet();
  void checkCommandInput();
  void rejectUnknownCommand();
  void doRecipientCommand();
  void doHello();
  void doVerify();
  void doETRN();
  void doData();
  void receiveMessage();
  void discardTempFile();
  // Discards the transaction's queue file and starts the next transaction afresh.
  void resetTransaction();
  // A new connection: everything of the last one the object served is forgotten.
  void startSession();
  void refuseOutOfSequence(std::string_view text);
  // Forgets what the client said before TLS started (RFC 3207 4.2).
  void resetAfterTLS();

  // Auth (VSMTPInput_Auth.cpp): STARTTLS and AUTH PLAIN / LOGIN (RFC 3207, RFC 4954)
  void doStartTLS();
  void doAuth();
  // Whether AUTH is offered now: on a submission port, under TLS, not yet logged in.
  bool authOffered() const;
  // The next line of an AUTH exchange after a "334" challenge, base64-decoded; none when
  // the client cancelled ("*"), sent bad base64 or the connection failed (replied to then).
  std::optional<std::string> readAuthResponse(std::string_view challenge);
  // Checks the name and password with the account layer; answers 235, or 535 after the
  // login-failure delay.
  void checkLogin(const std::string& user, const std::string& password,
                  std::chrono::steady_clock::time_point attemptStarted);

  // Sender (VSMTPInput_Sender.cpp): what a logged-in session may send as
  void rememberOwnAddresses(const VAccount& account);
  // Whether the MAIL FROM address just read may be used; refused with 553 5.7.1 if not.
  bool mayUseSender();
  // Whether the logged-in account may send one more message (`recipient` false) or to the
  // address just read (true) today; refused with 451 4.7.1 if not. True without a login.
  bool withinSendingLimits(bool recipient);
  // Counts an accepted message against the logged-in account's daily limit.
  void countSentMessage();
  // Whether the message's header block is kept for mayUseFromHeader.
  bool capturesHeaders() const;
  // Whether the sender fields (one From:, Sender:, Resent-*) of the header block at the start
  // of `captured` may be used; `cut` when the text went on beyond what was kept. Refused with
  // 553 5.7.1 if not.
  bool mayUseFromHeader(std::string_view captured, bool cut);

  // Milter (VSMTPInput_Milter.cpp): the mail filters of "Milters"
  enum class MilterEnd { kSubmit, kDiscard, kRefused };
  bool miltersActive() const;
  void milterConnect();
  void milterHelo();
  // Before the reply to MAIL, RCPT and DATA: false when a filter refused (replied to then).
  bool milterMail();
  bool milterRecipient();
  bool milterData();
  // The feed of the message being stored, nullptr without filters.
  VMilterFeed* milterFeed();
  // After the text: the filters' verdict, their changes applied to the queue file.
  MilterEnd milterEndOfMessage();
  void milterAbort();
  void noteSessionRefusal(const VMilterOutcome& outcome);
  // Replies with a refusal; false (nothing sent) for continue and discard.
  bool milterRefuse(const VMilterOutcome& outcome);
  bool rewriteForMilters(const VMilterFeed& feed, const std::vector<VMilterReply>& changes);
  // What the filters' changes to one message may take: "InputSizeLimit", "MaxRecipients" and
  // a number of header changes.
  static VMilterChangeLimits milterChangeLimits();
  // The body into the new file: the filters' replacement, or the stored one copied; false
  // when the stored one could not be read back.
  static bool copyMilterBody(VTempFile& old, VTempFile& fresh, std::uint64_t from, std::uint64_t to,
                             const std::vector<VMilterReply>& changes);

  // Limits (VSMTPInput_Limits.cpp): a session that sends no message ends
  static bool readLimitSettings(const VSettings& settings);
  static void addLimitSettings(VSettings& settings);
  static void resetLimitSettings();
  // Reads a command line (a line of an AUTH exchange too) within the command time-out and
  // never past the session's message deadline; false when none came. Past the deadline the
  // client is told 421 first.
  bool readCommandLine();
  // Counts a command that does nothing toward a message; false (421 sent, the session
  // ending) when there were "MaxIdleCommands" of them since the last message.
  bool allowIdleCommand();
  // Counts the MAIL that starts a transaction; false (421 sent, the session ending) when
  // "MaxEmptyTransactions" transactions ended without a message since the last one.
  bool allowNewTransaction();
  // After a message (or at the greeting): the three limits start again.
  void restartMessageLimits();
  // Ends the session with 421 and `why`.
  void closeForLimit(std::string_view why);

  // Service (VSMTPInput_Service.cpp)
  void sendResponse(int code, std::optional<std::string_view> parameter, std::string_view message,
                    std::optional<std::string_view> comment = std::nullopt, bool continued = false);
  bool readAddressFromResponse(bool sender);
  std::string_view readParameterValue();
  // 0 when every parameter was read; else the reply code: 555 for an unknown parameter, 501
  // for a malformed value.
  int readMailFromParameters();
  int readRecipientParameters();
  void acceptFrom();
  void rejectFrom(std::string_view text, int code);
  void acceptRecipient(std::string_view note);
  void rejectRecipient(std::string_view note, int code);
  bool formReceivedBy();
  VRouteResult routeAddress(VModule*& module);

  // Checks (VSMTPInput_Checks.cpp): MAIL and RCPT decisions, and the DNS work of HELO, MAIL
  // and RCPT
  void doMail();
  // Refuses a new transaction (451) while the queue is full, and otherwise waits for the
  // flow control. Whether the transaction may go on.
  bool admitNewMessage();
  void doRecipient();
  void checkHelloName();
  void checkSenderDomain();
  void checkRelay();
  // The signer for the message being received, or nullptr when it is not to be signed.
  std::shared_ptr<VMessageSigner> signerForMessage() const;
  // This machine or a configured client host (never the unspecified address).
  static bool IsClientHost(const VIPAddress& address);
  // A client host, or with "POPBeforeSMTP" a host whose user logged in with POP3 or IMAP of
  // late: whom relaying trusts.
  bool isTrustedPeer(const VIPAddress& address) const;

  // Sender authentication (VSMTPInput_Authentication.cpp): SPF, DKIM and DMARC of a
  // stranger's message
  // At MAIL: starts the checks of a stranger's transaction with SPF. False when SPF "fail"
  // is refused ("SPFRejectFail"; answered with 550 5.7.23).
  bool checkSenderAuthentication();
  // What the queue file sink does with the header block: room for the results field of a
  // checked message, a signature for a signed one; forged results fields go from every one.
  VHeaderBlockHandler headerBlockHandler() const;
  // At the end of the text: finishes the checks; false when the message is refused (550 by
  // the DMARC policy, 451 while it cannot be learnt, 552 for a header block too long to check).
  bool passesSenderChecks(std::uint32_t fileID, bool headerBlockTooLong);

  VSMTP& smtp_;  // not owned; outlives its sessions
  const bool submission_;
  VSMTPSessionState session_;          // rebuilt at every greeting
  VSMTPTransactionState transaction_;  // rebuilt at every MAIL, RSET, HELO and EHLO

  static std::atomic<std::int32_t> inputSizeLimit_;
  static std::atomic<std::int32_t> maxRecipients_;
  static std::atomic<std::int32_t> maxTimeWithoutMessage_;
  static std::atomic<std::int32_t> maxIdleCommands_;
  static std::atomic<std::int32_t> maxEmptyTransactions_;
};

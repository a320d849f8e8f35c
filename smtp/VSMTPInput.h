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
  static constexpr VSettingRule settingRules[] = {ruleInputSizeLimit, ruleMaxRecipients};
  static constexpr int kCommandTimeOut = 300;  // seconds of silence before the session ends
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
  // 2147483647 bytes of queue file (50 MB when not set), and "MaxRecipients", 100 to
  // 2147483647 recipients of one transaction (1000 when not set). setSettings(nullptr)
  // restores the defaults; a missing key keeps the current value.
  static void getSettings(VSettings& settings);
  static bool setSettings(const VSettings* settings);
  static std::int32_t inputSizeLimit() { return inputSizeLimit_.load(); }
  static std::int32_t maxRecipients() { return maxRecipients_.load(); }

 protected:
  void processInput() override;
  // Discards the queue file being composed, if any.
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
  bool authenticated_ = false;
  std::string authenticatedUser_;  // the login name of an authenticated session
  std::string authMechanism_;      // "PLAIN" or "LOGIN" of the last AUTH (for mail filters)
  VOwnAddresses ownAddresses_;     // what the logged-in account may send as
  int authLinesToMask_ = 0;        // lines after a refused AUTH logged as "***"
  bool extendedService_ = false;
  bool blackListedHost_ = false;
  bool trustedHost_ = false;
  bool onFaultReturnEntireMessage_ = false;
  std::string fromHostComment_;  // at most 63 characters
  std::string domainName_;       // parts of the last address, then the router's host ...
  std::string localName_;        // ... and local name
  std::string recipientName_;    // the last address exactly as sent (angle brackets too)
  std::string firstRecipient_;   // the first accepted recipient's raw text
  int nTakenAddresses_ = 0;
  bool relayingRecipient_ = false;  // the RCPT being handled routes to relaying
  bool anyRelayedRecipient_ =
      false;  // an accepted recipient of this transaction leaves by relaying
  std::int64_t estimatedSize_ = -1;
  std::string envelopeID_;
  addressOptions recipientOptions_;
  std::string originalRecipient_;  // the decoded ORCPT of the last RCPT, empty when none
  std::unique_ptr<VTempFile> tempFile_;
  std::unique_ptr<VMilterChain> milters_;                 // nullptr without "Milters"
  std::unique_ptr<VMilterFeed> milterFeed_;               // while the message streams to them
  std::unique_ptr<VMilterOutcome> milterSessionRefusal_;  // a refusal at CONNECT or HELO
  bool milterDiscard_ = false;                            // a filter discards the message
  std::uint64_t milterEnvelopeSize_ = 0;                  // the queue file's envelope lines
  std::uint64_t milterTextStart_ = 0;                     // where the client's text starts
  std::string heloName_;                                  // as the client gave it, for SPF
  std::shared_ptr<VSenderAuthentication> senderChecks_;   // of the transaction under way
  std::unique_ptr<VSPFVerdictCache> spfVerdicts_;         // this session's; made anew for each

  static std::atomic<std::int32_t> inputSizeLimit_;
  static std::atomic<std::int32_t> maxRecipients_;
};

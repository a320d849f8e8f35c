#pragma once
// VPOPInput: one POP3 connection (RFC 1939, with CAPA of RFC 2449). It logs in with USER/PASS
// or APOP through the account layer, opens the account's INBOX, takes a snapshot view of it,
// serves the transaction commands on that view, and removes the messages marked with DELE
// when the client ends with QUIT. A successful login makes the client's address a temporary
// relay client of the SMTP server until a short while after the session ends.
//
// Threads: one stream thread of the POP listener's dispatcher runs the whole conversation;
// only abort() comes from another thread. Every read of the view, of sizes and of message
// text happens under the mailbox's shared lock, taken around each step and never held while
// the connection is written to; flag updates and removals take the exclusive lock inside
// the mailbox, after this session has released its shared lock.
//
// Before login the module's VPreLoginLimits apply: each command line must come whole within
// "PreLoginTimeOut", the login within "MaxPreLoginTime", and sessions not logged in hold at
// most half of the listener's channels.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/VPreLoginWindow.h"
#include "accounts/VAccountHandle.h"
#include "accounts/VMailboxHandle.h"
#include "net/VStream.h"

struct mailboxView;
struct messageView;

class VPOPInput : public VStream {
 public:
  // Conversation states, kept in status_.
  static constexpr std::int32_t kWaitingForUser = 0;
  static constexpr std::int32_t kWaitingForPass = 1;
  static constexpr std::int32_t kTransaction = 2;
  static constexpr std::int32_t kClosing = 3;
  static constexpr std::int32_t kConnectionLost = 4;

  static constexpr int kReadTimeOut = 300;   // seconds to wait for a command
  static constexpr int kWriteTimeOut = 120;  // seconds for every write
  // Large blocks keep a 1 MB transfer to four reads and sends: with 4 KB pieces every send
  // woke the client for little data, and the client became the bound; 64 KB still cost a
  // read, an allocation and a send per block. A session holds the buffer only while it sends.
  static constexpr std::size_t kSendThreshold = 256 * 1024;  // pending bytes sent at once
  static constexpr std::size_t kSendBufferSlack = 10;
  static constexpr std::size_t kSendBufferSize = kSendThreshold + kSendBufferSlack;
  static constexpr std::size_t kMinSendBufferSize = 4096;
  static constexpr std::size_t kReadBlockSize = 256 * 1024;  // bytes of stored text read at a time

  static constexpr const char* tGreeting = "Zelmora POP3 Server ^0 ready";
  static constexpr const char* tClosing = "Zelmora POP3 Server connection closed";
  static constexpr const char* tValidCommands = "Valid commands:";
  static constexpr const char* tInvalidCommand = "Invalid command; use HELP";
  static constexpr const char* tNoSuchMessage = "no such message";
  static constexpr const char* tSendPass = "please send the PASS";
  static constexpr const char* tMessagesInQueue = "messages in queue";
  static constexpr const char* tCool = "cool";
  static constexpr const char* tMarkedDeleted = "marked deleted";
  static constexpr const char* tMarkersCleared = "markers cleared";
  static constexpr const char* tMessageFollows = "message follows";
  static constexpr const char* tMessageDeleted = "message has been deleted";
  static constexpr const char* tIncorrectLines = "incorrect number of lines";
  static constexpr const char* tIsLastSeen = "is last seen";
  // The response code of every refused login (RFC 3206), before the one text that never
  // says why (VLoginFailure); the reason goes to the log.
  static constexpr const char* tAuthResponseCode = "[AUTH]";
  // Reasons of refused logins, for the log.
  static constexpr const char* tIncorrectPassword = "incorrect password";
  static constexpr const char* tCannotParse = "failed to parse the mailbox";
  static constexpr const char* tNotRemoved = "some deleted messages not removed";
  static constexpr const char* tCapabilities = "Capability list follows";
  static constexpr const char* tBeginTLS = "Begin TLS negotiation";
  static constexpr const char* tTLSAlreadyActive = "TLS is already active";
  static constexpr const char* tTLSNotAvailable = "TLS not available";
  static constexpr const char* tTLSRequired = "login requires TLS: use STLS";
  static constexpr const char* tLoginTimeOut = "login time-out, closing connection";
  static constexpr const char* tUnsupportedMechanism = "unsupported authentication mechanism";
  static constexpr const char* tAuthCancelled = "authentication cancelled";
  static constexpr const char* tMalformedAuth = "malformed authentication response";

  // A refused login is answered after the process-wide VLoginFailure::Delay().
  VPOPInput() = default;
  // For tests: a refused login is answered after this delay instead.
  explicit VPOPInput(std::chrono::milliseconds refusedLoginDelay)
      : refusedLoginDelay_(refusedLoginDelay) {}
  ~VPOPInput() override;

  // The APOP key of a connection: "<jobID.startTime@host>", host being MailHostName.
  static std::string FormDigestKey(std::int32_t jobID, std::uint32_t startTime,
                                   std::string_view domain);
  // The UIDL value of a message: unique for ever, also across re-created mailboxes.
  static std::string UniqueID(std::uint32_t uidValidity, std::int32_t uid);

 protected:
  void processInput() override;
  // Ends the relay trust this session started, then releases the view, the mailbox and the
  // account, each only when present.
  void cleanup() override;

 private:
  // VPOPInput.cpp: the command loop of each state.
  // The next command line: after login within kReadTimeOut; before it within the limits
  // of the window (told "-ERR" with tLoginTimeOut when they pass). False when none came.
  bool readCommandLine();
  void authorizationCommand();
  void passCommand();
  void transactionCommand();
  void closeConversation();
  // Lets go of the view, the mailbox and the account (at QUIT, and when the session ends).
  void releaseMailbox();
  bool capaCommand();
  // AUTH PLAIN [initial-response] (RFC 5034, RFC 4616).
  void authCommand();
  void stlsCommand();

  // Response (VPOPInput_Response.cpp). Each write failure moves to kConnectionLost.
  bool sendResponse(bool positive, std::optional<std::string_view> message = std::nullopt,
                    std::optional<std::string_view> message2 = std::nullopt);
  bool sendPositiveResponseWithNumber(std::uint64_t number, std::uint64_t number2);
  bool sendPositiveResponseWithNumber(std::uint64_t number, std::string_view text);
  bool sendData(std::string_view data);
  bool sendInitialPrompt();

  // Service (VPOPInput_Service.cpp): login and mailbox. `attemptStarted` is when the PASS
  // or APOP command was taken up; a refusal is answered a fixed delay after it.
  bool openMailbox(std::string_view password, std::optional<std::string_view> digestKey,
                   std::chrono::steady_clock::time_point attemptStarted);
  // Logs the reason and answers the one refusal text of every login failure.
  void refuseLogin(std::string_view reason, std::chrono::steady_clock::time_point attemptStarted);

  // Commands (VPOPInput_Commands.cpp): the transaction commands that read the view.
  // The zero-based index of a valid, unmarked message number, or none after "-ERR".
  std::optional<std::size_t> readMessageNumber();
  void statCommand();
  void listCommand(bool uniqueIDs);
  void deleCommand();
  void rsetCommand();
  void lastCommand();
  void retrCommand(bool top);
  bool generateListing(bool uniqueIDs);

  // Transfer (VPOPInput_Transfer.cpp). False when the connection must end: the message
  // vanished, a write failed, or the session was aborted; no final "." was sent then.
  bool sendMessage(std::size_t index, int topLines);

  std::uint32_t startTime_ = 0;
  std::string digestKey_;         // the APOP key of the greeting: MailHostName may change meanwhile
  std::vector<char> sendBuffer_;  // made for each transfer, at most kSendBufferSize bytes
  std::string userName_;
  VAccountHandle userAccount_;
  VMailboxHandle mailbox_;          // the INBOX, while logged in
  mailboxView* theView_ = nullptr;  // owned by mailbox_ until releaseView
  std::uint32_t uidValidity_ = 0;   // of the mailbox when the view was taken
  std::int32_t nMarkedDeleted_ = 0;
  bool tempClientActive_ = false;  // this session entered the address as active
  VPreLoginWindow preLogin_;       // from the greeting to the login
  std::optional<std::chrono::milliseconds> refusedLoginDelay_;  // none: the process-wide one
};

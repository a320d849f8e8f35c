#pragma once
// VManageSieveInput: one ManageSieve connection (RFC 5804). The client logs in with SASL
// PLAIN through the account layer, after STARTTLS unless RequireTLSForLogin allows a plain
// login, and then manages the Sieve scripts of its account (VSieveScripts): each script is
// checked by the Sieve checker before it is stored, and a fault is answered with its line.
//
// Replies are OK, NO or BYE with an optional response code in brackets and a quoted text.
// Commands are read whole, their literals included, up to a size limit; a command over it,
// a literal over it, or too many bad commands before login end the connection with BYE.
// Before login the module's VPreLoginLimits apply: each command must arrive complete within
// "PreLoginTimeOut", however slowly its bytes come, the login within "MaxPreLoginTime", and
// sessions not logged in hold at most half of the channels. Credentials never reach the log:
// an AUTHENTICATE line keeps its first two words, a continuation line none, and literals are
// never logged.
//
// Threads: one stream thread of the SIEVE listener's dispatcher runs the whole conversation;
// only abort() comes from another thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "access/VManageSieveSyntax.h"
#include "access/VPreLoginWindow.h"
#include "accounts/VAccountHandle.h"
#include "accounts/VSieveScripts.h"
#include "net/VStream.h"

struct VSASLPlainCredentials;

class VManageSieveInput : public VStream {
 public:
  static constexpr int kReadTimeOut = 1800;  // seconds to wait for a command after login
  static constexpr int kWriteTimeOut = 120;  // seconds for every write
  // What the literals of one command may hold: an AUTHENTICATE needs little before login; a
  // PUTSCRIPT needs a script of the largest size the account takes.
  static constexpr std::uint64_t kLiteralMaxBeforeLogin = 4096;
  static constexpr std::uint64_t kLiteralMax = VSieveScripts::kScriptMax;
  // A command with its literals, in memory.
  static constexpr std::size_t kCommandMax = VSieveScripts::kScriptMax + 4096;
  // Bad commands a client may send before login before it is sent away.
  static constexpr int kBadCommandsBeforeLogin = 5;

  static constexpr const char* tImplementation = "Zelmora ManageSieve";
  static constexpr const char* tGreetingReady = "Zelmora ManageSieve ready";
  static constexpr const char* tLogout = "Zelmora ManageSieve closing connection";
  static constexpr const char* tLoginTimeOutText = "login time-out, closing connection";
  static constexpr const char* tCompleted = "completed";
  static constexpr const char* tLineTooLong = "command too long";
  static constexpr const char* tLiteralTooLarge = "literal too large";
  static constexpr const char* tTooManyBadCommands = "too many bad commands";
  static constexpr const char* tUnknownCommand = "unknown command";
  static constexpr const char* tNotLoggedIn = "log in first (AUTHENTICATE)";
  static constexpr const char* tAlreadyLoggedIn = "you have already logged in";
  static constexpr const char* tWrongArguments = "wrong arguments for this command";
  static constexpr const char* tUnsupportedMechanism = "unsupported SASL mechanism";
  static constexpr const char* tLoginNeedsTLS = "login needs TLS: use STARTTLS first";
  static constexpr const char* tAuthCancelled = "authentication cancelled";
  static constexpr const char* tMalformedResponse = "malformed SASL response";
  static constexpr const char* tAuthFailed = "authentication failed";
  static constexpr const char* tLoggedIn = "logged in";
  static constexpr const char* tBeginTLS = "begin TLS negotiation now";
  static constexpr const char* tTLSAlreadyActive = "TLS is already active";
  static constexpr const char* tTLSNotAvailable = "TLS not available";
  static constexpr const char* tScriptOK = "script is valid";
  static constexpr const char* tScriptNotUTF8 = "the script is not UTF-8";
  // The one reason of every refused login in the log.
  static constexpr const char* tIncorrectPassword = "incorrect password";

  // A refused login is answered after the process-wide VLoginFailure::Delay().
  VManageSieveInput() = default;
  // For tests: a refused login is answered after this delay instead.
  explicit VManageSieveInput(std::chrono::milliseconds refusedLoginDelay)
      : refusedLoginDelay_(refusedLoginDelay) {}
  ~VManageSieveInput() override;

 protected:
  void processInput() override;
  // Forgets the account and leaves the count of sessions not logged in.
  void cleanup() override;

 private:
  // VManageSieveInput.cpp: reading commands and choosing their handler.
  enum class VCommandRead { kRead, kLost, kTimedOut, kTooLong, kLiteralTooLarge };
  // `secret`: the lines are credentials (a SASL response) and are not logged.
  VCommandRead readCommand(std::string& command, bool secret = false);
  // One line into the line buffer, within the time a command may take.
  bool readCommandLine(std::chrono::steady_clock::time_point deadline, bool secret);
  // Exactly `count` bytes, first from the input buffer, then from the socket.
  bool readLiteralData(std::uint64_t count, std::string& out,
                       std::chrono::steady_clock::time_point deadline);
  // False when the session must end.
  bool runCommand(const VManageSieveCommand& command);
  // Opens the window before login; false (answered with BYE) when sessions not logged in
  // hold their share of the channels already.
  bool startPreLogin();

  // Login (VManageSieveInput_Login.cpp).
  bool sendCapabilities();
  void authenticateCommand(const VManageSieveCommand& command);
  // The client's answer to the empty challenge: the base64 response, or nullopt after the
  // refusal is sent (cancel, malformed, lost).
  std::optional<std::string> readSASLResponse();
  void checkLogin(const VSASLPlainCredentials& credentials,
                  std::chrono::steady_clock::time_point started);
  bool startTLSCommand(const VManageSieveCommand& command);

  // Scripts (VManageSieveInput_Scripts.cpp).
  void haveSpaceCommand(const VManageSieveCommand& command);
  void putScriptCommand(const VManageSieveCommand& command);
  void checkScriptCommand(const VManageSieveCommand& command);
  void listScriptsCommand(const VManageSieveCommand& command);
  void setActiveCommand(const VManageSieveCommand& command);
  void getScriptCommand(const VManageSieveCommand& command);
  void deleteScriptCommand(const VManageSieveCommand& command);
  void renameScriptCommand(const VManageSieveCommand& command);
  // Answers a refusal of the script store with its response code.
  void sendRefusal(VSieveRefusal refusal);
  // NO with the checker's "line N: reason" when the text is no valid script.
  bool checkScriptText(std::string_view text);

  // Replies (VManageSieveInput.cpp). A failed write ends the session.
  bool send(std::string_view bytes);
  // "OK", "NO" or "BYE", with "(code) " when `code` is not empty, and the quoted text.
  bool sendReply(std::string_view kind, std::string_view code, std::string_view text);
  bool sendOK(std::string_view text = tCompleted) { return sendReply("OK", "", text); }
  bool sendNo(std::string_view text, std::string_view code = "") {
    return sendReply("NO", code, text);
  }

  VAccountHandle userAccount_;
  std::string userName_;
  bool ended_ = false;
  int badCommands_ = 0;
  VPreLoginWindow preLogin_;  // from the greeting (or UNAUTHENTICATE) to the login
  std::optional<std::chrono::milliseconds> refusedLoginDelay_;  // none: the process-wide one
};

#pragma once
// VPWDInput: one connection of the password-change server. A user logs in with USER and PASS
// through the account layer and then sets a new password with NEWPASS. Replies are one line:
// a code (200 success, 300 more input needed, 500 failure), a blank and a text.
//
// Passwords are the rest of their command line, so they may hold blanks; no line this
// session reads ever reaches the log beyond its command word. A refused login is answered
// after the login-failure delay (VLoginFailure), with one text whatever the reason, so the
// server tells neither which accounts exist nor lets passwords be tried at line speed.
//
// Threads: one stream thread of the PWD listener's dispatcher runs the whole conversation;
// only abort() comes from another thread. The account layer serialises the change itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/VAccountHandle.h"
#include "net/VStream.h"

class VPWDInput : public VStream {
 public:
  // Conversation states, kept in status_.
  static constexpr std::int32_t kWaitingForUser = 0;
  static constexpr std::int32_t kWaitingForPass = 1;
  static constexpr std::int32_t kLoggedIn = 2;
  static constexpr std::int32_t kClosing = 3;
  static constexpr std::int32_t kConnectionLost = 4;

  static constexpr int kReadTimeOut = 300;   // seconds to wait for a command
  static constexpr int kWriteTimeOut = 120;  // seconds for every write
  static constexpr std::size_t kUserNameMax = 63;
  static constexpr std::size_t kReplyTextMax = 250;  // the reply line fits 256 bytes
  static constexpr std::size_t kErrorTextMax = 99;

  static constexpr int kSuccess = 200;
  static constexpr int kMoreInput = 300;
  static constexpr int kFailure = 500;

  static constexpr const char* tGreeting = "Zelmora at ^0 PWD Server ^1 ready";
  static constexpr const char* tClosing = "Zelmora PWD Server connection closed";
  static constexpr const char* tInvalidCommand = "Invalid command; use HELP";
  // RequireTLSForLogin is on and this connection has no TLS (the password server has no
  // STARTTLS: its TLSListener is the way in).
  static constexpr const char* tLoginNeedsTLS = "login needs a TLS connection";
  static constexpr const char* tSendPass = "please send the PASS";
  static constexpr const char* tLoginOK = "login OK, proceed";
  static constexpr const char* tCool = "cool";
  static constexpr const char* tPasswordUpdated = "Password updated";
  static constexpr const char* tUpdateFailed = "password updating failed";
  static constexpr const char* tPasswordEmpty = "the new password is empty";
  static constexpr const char* tPasswordTooLong = "the new password is longer than 99 characters";
  // The one answer to every refused login; the real reason goes to the log.
  static constexpr const char* tIncorrectPassword = "incorrect password";

  // A refused login is answered after the process-wide VLoginFailure::Delay().
  VPWDInput() = default;
  // For tests: a refused login is answered after this delay instead.
  explicit VPWDInput(std::chrono::milliseconds refusedLoginDelay)
      : refusedLoginDelay_(refusedLoginDelay) {}
  ~VPWDInput() override;

 protected:
  void processInput() override;
  // Forgets the password and closes the account, if open.
  void cleanup() override;

 private:
  // VPWDInput.cpp: the command loop of each state.
  void userCommand();
  void passCommand();
  void loggedInCommand();
  void newPassCommand();

  // Service (VPWDInput_Service.cpp). Each write failure moves to kConnectionLost.
  bool sendResponse(int code, std::optional<std::string_view> message = std::nullopt);
  // An error text, cut to 99 bytes.
  bool sendReport(int code, std::string_view reportString);
  bool sendInitialPrompt();
  // Login with userName_ and password_: 200 and kLoggedIn, or 500 after the refusal delay
  // and back to kWaitingForUser. `attemptStarted` is when PASS was taken up.
  bool checkPassword(std::chrono::steady_clock::time_point attemptStarted);

  std::uint32_t startTime_ = 0;
  std::string userName_;
  std::string password_;  // the password logged in with, then the latest new one
  VAccountHandle userAccount_;
  std::optional<std::chrono::milliseconds> refusedLoginDelay_;  // none: the process-wide one
};

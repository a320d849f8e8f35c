#pragma once
// VLoginFailure: how a mail client's refused login is answered, by POP3 now and by IMAP and
// the password server later. Whatever the reason (unknown account, illegal name, wrong
// password, disabled login, a mailbox that cannot be opened) the client gets one text, and
// gets it when one delay has passed since the attempt began. So neither the answer nor its
// timing tells an unknown account from a known one, and passwords cannot be tried at line
// speed. The real reason goes to the log only.
//
// The delay is the main setting "LoginFailureDelay" (VGeneralSettings reads and writes it);
// any thread reads it.

#include <chrono>
#include <cstdint>
#include <functional>

class VLoginFailure {
 public:
  static constexpr const char* keyLoginFailureDelay = "LoginFailureDelay";
  // Sent after the protocol's own response code: "-ERR [AUTH] authentication failed".
  static constexpr const char* tAuthenticationFailed = "authentication failed";
  static constexpr std::chrono::milliseconds kDefaultDelay{2000};
  static constexpr std::int32_t kDelayMaxSeconds = 60;  // of the setting

  static std::chrono::milliseconds Delay();
  static void SetDelay(std::chrono::milliseconds delay);

  // Returns once `delay` has passed since `attemptStarted`: the time the check itself took
  // is part of the wait, so a fast "no such account" is answered no sooner than a slow
  // password check. Sleeps in short steps and returns early when `stopRequested` says so,
  // so a server shutdown never waits for it.
  static void WaitUntilDue(std::chrono::steady_clock::time_point attemptStarted,
                           std::chrono::milliseconds delay,
                           const std::function<bool()>& stopRequested);
};

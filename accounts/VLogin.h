#pragma once
// VLogin: a client's login on any way in (SMTP AUTH, POP3, IMAP, ManageSieve, the password
// server, the web pages), the steps every protocol shares: the login throttle's admission
// (VLoginThrottle), the account the name opens, its password check, and the failure counted.
// The protocol keeps what is its own: the answer, the refusal delay (VLoginFailure), what a
// login opens.
//
// A refused check costs what a password check costs: when no hash was computed (an unknown
// account, a disabled login, a password too long to be right) one is computed all the same,
// against a yescrypt hash of the stored hashes' cost made once, so that even without a
// refusal delay the time of the answer does not tell which accounts exist. Only the
// throttle's own refusals are quick: they tell nothing about the account.
//
// Any session thread; no lock of its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/VAccountHandle.h"
#include "core/VIPAddress.h"
#include "core/VMetrics.h"
#include "core/VStatus.h"

class VLogin {
 public:
  static constexpr const char* tIncorrectPassword = "incorrect password";
  static constexpr const char* tNoUsableName = "no usable user name";

  struct Attempt {
    std::string_view user{};
    std::string_view password{};  // the APOP digest when `digestKey` is given
    std::optional<std::string_view> digestKey{};
    VIPAddress client{};                       // whom the throttle counts
    const VIPAddress* localAddress = nullptr;  // where the client connected: picks the domain
    VMetricProtocol protocol = VMetricProtocol::kIMAP;
    std::string_view protocolName{};  // recorded as "#LastProtocol": "IMAP"
    // A web page's request: its credentials come with every request, so the check is not
    // recorded as a login ("LoginEnabled" and "RequireAPOP" apply all the same).
    bool webRequest = false;
    std::function<bool()> stopRequested = [] { return false; };
  };

  // The account, open, when the password is right. Otherwise the reason for the log, never
  // for the client (every refusal is answered alike): the throttle's refusal, which counts
  // nothing, or an unusable or unknown name, a wrong password and the like, which are counted
  // as failures of the client's address and of the account.
  static VResult<VAccountHandle> Check(const Attempt& attempt);

  // The hash a check without an account of its own is made against: a yescrypt hash of a
  // random password, made once, with the cost of the stored ones.
  static const std::string& DummyHash();
};

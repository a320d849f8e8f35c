#include "accounts/VLogin.h"

#include <cstdint>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "accounts/VPasswordHash.h"
#include "auth/VLoginThrottle.h"
#include "core/VText.h"

namespace {

// What the dummy hash is made of; nothing ever logs in with it (an account's check never
// looks at it).
constexpr std::string_view kDummyPassword = "no such account";
// The same made by mkpasswd -m yescrypt -R 5, for the one case Make cannot make a salt (no
// random source): the cost is what counts, not the salt.
constexpr const char* tFallbackDummyHash =
    "$y$j9T$6pukO0G3mLFdN.g714adh1$b.ht85Z3kV2bUncGijaqOoCZOeDEZsL4OdDMp9mdp44";

// The check a refusal without a hash of its own costs: the given password (cut to the longest
// a stored one may be, as no check reads more) against the dummy hash.
void SpendAHash(std::string_view password) {
  (void)VPasswordHash::Verify(password.substr(0, VAccount::kPasswordMax), VLogin::DummyHash());
}

}  // namespace

const std::string& VLogin::DummyHash() {
  static const std::string hash =
      VPasswordHash::Make(kDummyPassword).value_or(std::string(tFallbackDummyHash));
  return hash;
}

VResult<VAccountHandle> VLogin::Check(const Attempt& attempt) {
  const VStatus admitted =
      VLoginThrottle::Admit(attempt.client, attempt.user, attempt.protocol, attempt.stopRequested);
  if (!admitted.ok()) {
    return admitted;
  }
  const std::uint64_t hashesBefore = VPasswordHash::HashesOnThisThread();
  VResult<VAccountHandle> account = attempt.user.empty() || attempt.user.size() > kAddressStringMax
                                        ? VResult<VAccountHandle>(VStatus::Error(tNoUsableName))
                                        : VDomain::OpenAccount(attempt.user, attempt.localAddress);
  // A password longer than any stored one cannot be right; it is not checked at all, so a
  // long guess never matches by its first characters.
  if (account.ok() &&
      (attempt.password.size() > VAccount::kPasswordMax ||
       !account.value()->checkPassword(
           attempt.password,
           attempt.webRequest ? std::nullopt : std::optional<VIPAddress>(attempt.client),
           attempt.digestKey,
           attempt.webRequest ? VAccount::LoginSwitches::kAlways
                              : VAccount::LoginSwitches::kLoginsOnly,
           attempt.protocolName))) {
    account = VStatus::Error(tIncorrectPassword);
  }
  if (!account.ok()) {
    if (VPasswordHash::HashesOnThisThread() == hashesBefore) {
      SpendAHash(attempt.password);
    }
    VLoginThrottle::CountFailure(attempt.client, attempt.user);
  }
  return account;
}

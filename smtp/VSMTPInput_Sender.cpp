// Who a logged-in session may send as: MAIL FROM and the From:, Sender:, Resent-From: and
// Resent-Sender: header fields must be addresses of the account (VSMTPSender.h), unless it
// holds the "Master" right; and how much: the account's daily sending limits
// (VAccount_Sending.cpp). A session without a login is not concerned: its mail is judged by
// the relay rules.

#include "smtp/VSMTPInput.h"

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VMetrics.h"
#include "core/VServer.h"
#include "queue/VRouter.h"
#include "smtp/VSMTPInput_private.h"

namespace {

constexpr std::string_view tNotYourSenderStatus = "5.7.1";
constexpr std::string_view tNotYourSender = "sender address not owned by the logged-in user";
constexpr std::string_view tSendingLimitStatus = "4.7.1";

std::string DomainDestination(std::string_view domain) {
  return OwnDomainDestination(domain);
}

}  // namespace

void VSMTPInput::rememberOwnAddresses(const VAccount& account) {
  ownAddresses_ = OwnAddressesOf(account);
}

bool VSMTPInput::withinSendingLimits(bool recipient) {
  if (!authenticated_) {
    return true;
  }
  VResult<VAccountHandle> account = VDomain::OpenAccount(authenticatedUser_, &localAddress_);
  if (!account.ok()) {
    return true;  // removed since the login: nothing to count against
  }
  const VStatus admitted =
      recipient ? account.value()->admitRecipient(recipientName_) : account.value()->admitMessage();
  if (admitted.ok()) {
    return true;
  }
  log(kLogFailures, "user '%s': %s %s refused: %s", authenticatedUser_,
      recipient ? "RCPT TO" : "MAIL FROM", recipientName_, admitted.text());
  VMetrics::CountRefusedCode(451);
  sendResponse(451, tSendingLimitStatus, admitted.text());
  return false;
}

void VSMTPInput::countSentMessage() {
  if (!authenticated_) {
    return;
  }
  VResult<VAccountHandle> account = VDomain::OpenAccount(authenticatedUser_, &localAddress_);
  if (account.ok()) {
    account.value()->countMessage();
  }
}

bool VSMTPInput::mayUseSender() {
  if (!authenticated_ || recipientName_ == "<>" ||
      IsOwnAddress(ownAddresses_, localName_, domainName_, DomainDestination)) {
    return true;
  }
  log(kLogFailures, "user '%s' may not send as %s", authenticatedUser_, recipientName_);
  VMetrics::CountRefusedCode(553);
  sendResponse(553, tNotYourSenderStatus, tNotYourSender);
  return false;
}

bool VSMTPInput::capturesHeaders() const {
  return authenticated_ && !ownAddresses_.anyone;
}

bool VSMTPInput::mayUseFromHeader(std::string_view captured, bool cut) {
  // Only the header block counts; one larger than what was kept cannot be checked.
  std::size_t end = captured.find("\r\n\r\n");
  if (captured.starts_with("\r\n")) {
    end = 0;
  }
  std::optional<std::string> refusal = "header block too long to check";
  if (end != std::string_view::npos || !cut) {
    refusal = ForeignSenderFields(captured.substr(0, end == std::string_view::npos ? end : end + 2),
                                  [this](std::string_view localName, std::string_view domainName) {
                                    return IsOwnAddress(ownAddresses_, localName, domainName,
                                                        DomainDestination);
                                  });
  }
  if (!refusal) {
    return true;
  }
  log(kLogFailures, "user '%s' may not send this header: %s", authenticatedUser_, *refusal);
  VMetrics::CountRefusedCode(553);
  sendResponse(553, tNotYourSenderStatus, *refusal);
  return false;
}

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
  session_.ownAddresses = OwnAddressesOf(account);
}

bool VSMTPInput::withinSendingLimits(bool recipient) {
  if (!session_.authenticated) {
    return true;
  }
  VResult<VAccountHandle> account =
      VDomain::OpenAccount(session_.authenticatedUser, &localAddress_);
  if (!account.ok()) {
    return true;  // removed since the login: nothing to count against
  }
  const VStatus admitted = recipient ? account.value()->admitRecipient(transaction_.recipientName)
                                     : account.value()->admitMessage();
  if (admitted.ok()) {
    return true;
  }
  log(kLogFailures, "user '%s': %s %s refused: %s", session_.authenticatedUser,
      recipient ? "RCPT TO" : "MAIL FROM", transaction_.recipientName, admitted.text());
  VMetrics::CountRefusedCode(451);
  sendResponse(451, tSendingLimitStatus, admitted.text());
  return false;
}

void VSMTPInput::countSentMessage() {
  if (!session_.authenticated) {
    return;
  }
  VResult<VAccountHandle> account =
      VDomain::OpenAccount(session_.authenticatedUser, &localAddress_);
  if (account.ok()) {
    account.value()->countMessage();
  }
}

bool VSMTPInput::mayUseSender() {
  if (!session_.authenticated || transaction_.recipientName == "<>" ||
      IsOwnAddress(session_.ownAddresses, transaction_.localName, transaction_.domainName,
                   DomainDestination)) {
    return true;
  }
  log(kLogFailures, "user '%s' may not send as %s", session_.authenticatedUser,
      transaction_.recipientName);
  VMetrics::CountRefusedCode(553);
  sendResponse(553, tNotYourSenderStatus, tNotYourSender);
  return false;
}

bool VSMTPInput::capturesHeaders() const {
  return session_.authenticated && !session_.ownAddresses.anyone;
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
                                    return IsOwnAddress(session_.ownAddresses, localName,
                                                        domainName, DomainDestination);
                                  });
  }
  if (!refusal) {
    return true;
  }
  log(kLogFailures, "user '%s' may not send this header: %s", session_.authenticatedUser, *refusal);
  VMetrics::CountRefusedCode(553);
  sendResponse(553, tNotYourSenderStatus, *refusal);
  return false;
}

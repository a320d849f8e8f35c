// The policy side of the SMTP session: MAIL and RCPT decisions with the router, the IP
// lists and DNS, and the HELO name check.

#include "smtp/VSMTPInput.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "auth/VIPLists.h"
#include "core/VMailHostName.h"
#include "core/VMetrics.h"
#include "core/VServer.h"
#include "core/VUtilities_Address.h"
#include "dns/VDNR.h"
#include "queue/VMessage.h"
#include "queue/VQueueFlow.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPFormat.h"
#include "smtp/VSMTPInput_private.h"
#include "smtp/VSMTPRelays.h"
#include "smtp/VSMTPSyntax.h"

namespace {

// The host without the square brackets of an address literal.
std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

void VSMTPInput::checkHelloName() {
  const VIPAddress& remote = remoteAddress_;
  std::vector<VIPAddress> addresses;
  std::string verdict;
  // An address literal names the client directly; there is nothing to look up.
  if (std::optional<VIPAddress> literal = VIPAddress::ParseLiteral(remoteHostName_)) {
    addresses.push_back(*literal);
  } else {
    VResult<std::vector<VIPAddress>> found =
        VDNR::searchIPAddresses(remoteHostName_, kHeloAddressesMax, remote.isIPv6());
    if (found.ok()) {
      addresses = std::move(found.value());
    } else {
      verdict = found.status().text();
      log(kLogProblems, "Failed to resolve: %s. Real address is %i", verdict,
          remoteAddress_.text());
    }
  }
  const bool verified =
      verdict.empty() && std::find(addresses.begin(), addresses.end(), remote) != addresses.end();
  const std::string givenName = remoteHostName_;
  if (verified) {
    sendResponse(250, MailHostName(), tAddressPrompt, std::nullopt, session_.extendedService);
    session_.fromHostComment = remoteAddress_.literal() + " verified";
    return;
  }
  if (verdict.empty()) {
    verdict = "your name is not";
  }
  sendResponse(250, MailHostName(), verdict,
               givenName.empty() ? std::nullopt : std::optional<std::string_view>(givenName),
               session_.extendedService);
  session_.fromHostComment = "HELO " + givenName.substr(0, kHeloCommentNameMax);
  remoteHostName_ = remoteAddress_.literal();
}

bool VSMTPInput::IsClientHost(const VIPAddress& address) {
  // The unspecified address is one of the "local" ones, but never a real peer.
  return !address.isUnspecified() &&
         (VIPLists::isLocalIPAddress(address) || VIPLists::isClientAddress(address));
}

bool VSMTPInput::isTrustedPeer(const VIPAddress& address) const {
  return IsClientHost(address) ||
         (smtp_.relaysForRecentLogins() && VIPLists::isTempClient(address));
}

void VSMTPInput::doMail() {
  resetTransaction();
  switchStatus(kFailedStep);
  if (!allowNewTransaction()) {
    return;
  }
  if (!checkKey("FROM:")) {
    sendResponse(501, std::nullopt, tUnknownPrompt);
    return;
  }
  if (!readAddressFromResponse(true)) {
    sendResponse(501, std::nullopt, tAddressError);
    return;
  }
  if (IsBadIPv6Literal(transaction_.domainName)) {
    sendResponse(501, std::nullopt, tBadIPv6Literal);
    return;
  }
  if (const int code = readMailFromParameters(); code != 0) {
    sendResponse(code, std::nullopt, "syntax error in MAIL FROM parameters");
    return;
  }
  const std::int32_t limit = inputSizeLimit();
  if (limit >= 0 && transaction_.estimatedSize > limit) {
    VMetrics::CountRefused(VRefusalReason::kTooLarge);
    sendResponse(552, std::nullopt, tTooLarge);
    return;
  }
  if (!mayUseSender() || !withinSendingLimits(false) || !admitNewMessage() ||
      !checkSenderAuthentication()) {
    return;
  }
  if (!smtp_.shouldCheckMailFrom() || transaction_.recipientName == "<>") {
    acceptFrom();
    return;
  }
  if (transaction_.domainName.empty()) {
    rejectFrom("domain must be specified", 572);
    return;
  }
  VModule* module = nullptr;
  const VRouteResult routed = routeAddress(module);
  transaction_.relayingRecipient = !routed.isError() && module == &smtp_;
  if (routed.isError()) {
    rejectFrom(routed.text(), 573);
    return;
  }
  if (module == nullptr) {
    if (transaction_.domainName == tError) {
      rejectFrom("address is blacklisted", 581);
    } else {
      acceptFrom();
    }
    return;
  }
  if (routed.kind() == VRouteResult::Kind::kAcceptedByRule || module != &smtp_) {
    acceptFrom();
    return;
  }
  const std::string host(StripBrackets(transaction_.domainName));
  if (std::optional<VIPAddress> literal = VIPAddress::ParseLiteral(transaction_.domainName)) {
    if (isTrustedPeer(*literal)) {
      acceptFrom();
    } else {
      rejectFrom("IP-address names are not accepted", 581);
    }
    return;
  }
  transaction_.domainName = host;
  switchStatus(kCheckingSender);
}

bool VSMTPInput::admitNewMessage() {
  VQueueFlow& flow = VQueueFlow::Shared();
  if (flow.isFull(VMessage::queuedMessageCount())) {
    log(kLogProblems, "queue full: MAIL FROM %s refused for now", transaction_.recipientName);
    VMetrics::CountRefusedCode(451);
    sendResponse(451, tQueueFullStatus, tQueueFull);
    return false;
  }
  // While the queue fills faster than it drains, every new message waits a little for one
  // to leave: the senders slow down to what delivery keeps up with.
  if (!flow.awaitToken()) {
    log(kLogLowLevel, "queue grows faster than it drains: MAIL FROM %s delayed",
        transaction_.recipientName);
  }
  return true;
}

void VSMTPInput::checkSenderDomain() {
  switchStatus(kFailedStep);
  VResult<dnsMXSearchResult> exchangers = VDNR::searchMXRecords(transaction_.domainName);
  if (exchangers.ok() && exchangers.value().nRelays() > 0) {
    acceptFrom();
    return;
  }
  std::string error = exchangers.ok() ? std::string() : exchangers.status().text();
  if (exchangers.ok() || MeansNoMXRecord(error)) {
    VResult<std::vector<std::uint32_t>> addresses =
        VDNR::searchAddress(transaction_.domainName, kHeloAddressesMax);
    if (addresses.ok()) {
      acceptFrom();
      return;
    }
    error = addresses.status().text();
  }
  rejectFrom(error, error == tHostNameUnknown ? 572 : 472);
}

void VSMTPInput::doRecipient() {
  if (!readAddressFromResponse(false)) {
    sendResponse(501, std::nullopt, tSyntaxError);
    return;
  }
  if (IsBadIPv6Literal(transaction_.domainName)) {
    sendResponse(501, std::nullopt, tBadIPv6Literal);
    return;
  }
  if (const int code = readRecipientParameters(); code != 0) {
    sendResponse(code, std::nullopt, "syntax error in RCPT TO parameters");
    return;
  }
  if (transaction_.nTakenAddresses >= maxRecipients()) {
    log(kLogProblems, "Recipient '%s' rejected: %s", transaction_.recipientName,
        tTooManyRecipients);
    sendResponse(452, std::nullopt, tTooManyRecipients);
    return;
  }
  if (session_.blackListedHost) {
    rejectRecipient("Your host is in our Black List. No mail will be accepted.", 591);
    return;
  }
  VModule* module = nullptr;
  const VRouteResult routed = routeAddress(module);
  transaction_.relayingRecipient = !routed.isError() && module == &smtp_;
  if (routed.isError()) {
    rejectRecipient(routed.text(), routed.text() == tUnknownAccountText ? 550 : 551);
  } else if (module == nullptr) {
    if (transaction_.domainName == tBlackHole) {
      acceptRecipient("Welcome to the Black Hole");
    } else {
      rejectRecipient("address is blacklisted.", 592);
    }
  } else if (module != &smtp_) {
    acceptRecipient("will leave the Internet");
  } else if (routed.kind() == VRouteResult::Kind::kAcceptedByRule) {
    acceptRecipient("will forward");
  } else {
    switchStatus(kCheckingRelay);
  }
}

void VSMTPInput::checkRelay() {
  switchStatus(kInTransaction);
  // A smart host is routed to as "host:port": the host is what is checked.
  const auto hostAndPort = SplitHostAndPort(transaction_.domainName, 25);
  const std::string host = hostAndPort ? hostAndPort->first : transaction_.domainName;
  // A mail address literal, or a smart host written as an address, bracketed or not.
  std::optional<VIPAddress> destination = VIPAddress::ParseLiteral(host);
  if (!destination) {
    destination = VIPAddress::Parse(StripBrackets(host));
  }
  if (!destination) {
    log(kLogLowLevel, "checking domain %s", host);
    VResult<std::vector<VIPAddress>> addresses = VStatus::Error(std::string(tHostNameUnknown));
    VResult<dnsMXSearchResult> exchangers = VDNR::searchMXRecords(host);
    std::optional<std::string> relay;
    if (exchangers.ok()) {
      relay = FindHighestMXRecord(exchangers.value());
    }
    if (relay) {
      log(kLogLowLevel, "checking relay %s", *relay);
      addresses = VDNR::searchIPAddresses(*relay, kHeloAddressesMax, true);
    } else {
      log(kLogLowLevel, "checking address of %s", host);
      addresses = VDNR::searchIPAddresses(host, kHeloAddressesMax, true);
    }
    if (!addresses.ok() || addresses.value().empty()) {
      const std::string error =
          addresses.ok() ? std::string(tHostNameUnknown) : addresses.status().text();
      rejectRecipient(error, error == tHostNameUnknown ? 572 : 471);
      return;
    }
    destination = addresses.value().front();
  }
  // A session that logged in with AUTH relays like a client host, and so does a host whose
  // user logged in with POP3 or IMAP of late while "POPBeforeSMTP" allows it.
  if (session_.clientHost || session_.recentLogin || session_.authenticated ||
      smtp_.canRelayStrangers()) {
    acceptRecipient("will relay");
  } else if (destination->isLoopback() || VIPLists::isLocalIPAddress(*destination)) {
    // A stranger's domain that points at this machine is no client of ours: trusting it would
    // let anyone relay by naming such a domain. Real loops are caught at delivery time.
    rejectRecipient("we do not relay.", 571);
  } else if (isTrustedPeer(*destination)) {
    acceptRecipient("will relay to a client");
  } else {
    rejectRecipient("we do not relay.", 571);
  }
}

// Replies, address and parameter reading, and the envelope lines of the SMTP session.

#include "smtp/VSMTPInput.h"

#include <algorithm>
#include <utility>

#include "core/VMailHostName.h"
#include "core/VMetrics.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
#include "queue/VEnvelope.h"
#include "queue/VRFC822.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPFormat.h"
#include "smtp/VSMTPInput_private.h"
#include "smtp/VSMTPSyntax.h"

namespace {

// This bounds how often a module may answer kRouteAgain for one address; after 10 such passes the
// address is refused as an internal loop.
constexpr int kRoutingPassesMax = 10;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes of a source route after the '<' of `path` ("@a.example,@b.example:" gives 22), or
// 0 when the route is malformed.
std::size_t SourceRouteLength(std::string_view path) {
  const std::size_t colon = path.find(':');
  // A '>' before the first colon puts that colon outside the angle brackets, so the text holds no
  // source route.
  if (colon == std::string_view::npos || path.find('>') < colon) {
    return 0;
  }
  // The route is the text between '<' and ':', split on commas. Each hop must be '@' followed by a
  // name IsHelloName accepts. An empty hop, as from ",," or a trailing comma, fails the size
  // check.
  std::string_view route = path.substr(1, colon - 1);
  for (;;) {
    const std::size_t comma = route.find(',');
    const std::string_view hop = route.substr(0, comma);
    if (hop.size() < 2 || hop.front() != '@' || !IsHelloName(hop.substr(1))) {
      return 0;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    route.remove_prefix(comma + 1);
  }
  // The colon's index counts the '<' at index 0, so it equals the route's length including the
  // colon: "<@a.example:u@d>" gives 11.
  return colon;
}

// Routing when no router object exists: the module registry alone, with the main domain
// taken as local and rewritten addresses routed again.
VRouteResult RouteThroughModules(std::string_view address, std::string& domain,
                                 std::string& localName, VModule*& module) {
  // The module is cleared on every failure path, so a caller never gets a module along with an
  // error.
  module = nullptr;
  if (!ParseEmailAddress(address, localName, domain, nullptr, nullptr, true).ok()) {
    return VRouteResult::Error(std::string(tIncorrectEmailAddress));
  }
  for (int pass = 0; pass < kRoutingPassesMax; ++pass) {
    // The main domain is cleared on each pass, not only the first, because a rewrite can produce
    // it again; an empty domain is what the modules see for a local address.
    if (!domain.empty() && EqualStringsNoCase(domain, ServerDomainName)) {
      domain.clear();
    }
    std::optional<VRouteResult> answer = VModule::RouteAddress(domain, localName, module);
    if (!answer) {
      module = nullptr;
      return VRouteResult::Error("failed to route the address");
    }
    // kRouteAgain means the module rewrote domain and localName in place, so the next pass routes
    // the new address.
    if (answer->kind() != VRouteResult::Kind::kRouteAgain) {
      return *answer;
    }
  }
  module = nullptr;
  return VRouteResult::Error("internal loop in the Router");
}

}  // namespace

void VSMTPInput::sendResponse(int code, std::optional<std::string_view> parameter,
                              std::string_view message, std::optional<std::string_view> comment,
                              bool continued) {
  const std::string reply = FormSMTPReply(code, continued, parameter, message, comment);
  // A failed write moves the session to kEnding. Callers then check status_ != kEnding before they
  // set another status, so the ending is not overwritten.
  if (!writeData(reply, kReplyTimeOut)) {
    switchStatus(kEnding);
  }
}

bool VSMTPInput::readAddressFromResponse(bool sender) {
  scanSpaces();
  const std::string_view rest = restOfResponse();
  // The null path "<>" is taken only for MAIL FROM. It clears both name parts and skips exactly
  // its two bytes.
  if (sender && rest.starts_with("<>")) {
    transaction_.localName.clear();
    transaction_.domainName.clear();
    transaction_.recipientName = "<>";
    respBufferScan_ += 2;
    return true;
  }
  // A source route ("<@a.example,@b.example:user@domain>") must be accepted (RFC 5321
  // 4.1.1.3) and is ignored: the address is read, stored and routed without it.
  std::string withoutRoute;
  std::size_t routeLength = 0;
  if (rest.starts_with("<@")) {
    routeLength = SourceRouteLength(rest);
    if (routeLength == 0) {
      return false;
    }
    // Only the route is removed: "<@a.example:u@d>" has routeLength 11, substr(12) is "u@d>", and
    // the text parsed is "<u@d>".
    withoutRoute = "<" + std::string(rest.substr(routeLength + 1));
  }
  const std::string_view text = routeLength != 0 ? std::string_view(withoutRoute) : rest;
  VResult<std::size_t> parsed =
      ParseEmailAddress(text, transaction_.localName, transaction_.domainName);
  if (!parsed.ok()) {
    return false;
  }
  // The address keeps its angle brackets; trailing blanks inside the parsed span are dropped. An
  // empty address, or one longer than kEnvelopeAddressMax, is refused.
  std::string_view raw = text.substr(0, parsed.value());
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) {
    raw.remove_suffix(1);
  }
  if (raw.empty() || raw.size() > kEnvelopeAddressMax) {
    return false;
  }
  transaction_.recipientName = std::string(raw);
  // The parsed length is measured in the text without the route. Adding routeLength lands at the
  // same point in the original: "<u@d>" parses 5, and 11 + 5 is the 16 bytes of
  // "<@a.example:u@d>".
  respBufferScan_ += routeLength + parsed.value();
  return true;
}

// The word after a parameter's '=', uncut: a value is checked whole or refused, never
// shortened into something else.
std::string_view VSMTPInput::readParameterValue() {
  scanSpaces();
  std::string_view value = restOfResponse();
  // The value ends at the first space or tab, or at the end of the line.
  value = value.substr(0, value.find_first_of(" \t"));
  respBufferScan_ += value.size();
  return value;
}

int VSMTPInput::readMailFromParameters() {
  // These are reset on every MAIL so a previous transaction's parameters do not carry over;
  // estimatedSize stays -1 when no SIZE is given.
  transaction_.onFaultReturnEntireMessage = false;
  transaction_.envelopeID.clear();
  transaction_.estimatedSize = -1;
  // Each loop pass reads one parameter and stops when scanSpaces gives 0. A repeated parameter
  // overrides the earlier one. The caller gets 0, or the reply code 555 or 501 for the first bad
  // parameter.
  while (scanSpaces() != 0) {
    if (checkKey("RET")) {
      if (!checkSymbol('=')) {
        return 555;
      }
      if (checkKey("FULL")) {
        transaction_.onFaultReturnEntireMessage = true;
      } else if (checkKey("HDRS")) {
        transaction_.onFaultReturnEntireMessage = false;
      } else {
        return 555;
      }
    } else if (checkKey("ENVID")) {
      if (!checkSymbol('=')) {
        return 555;
      }
      // The identifier is stored in the queue file and copied into reports.
      const std::string_view value = readParameterValue();
      if (value.size() > kEnvelopeIDMax || !IsXText(value)) {
        return 501;
      }
      transaction_.envelopeID = std::string(value);
    } else if (checkKey("SIZE")) {
      // SIZE needs a digit right after '=' and any blanks, so "SIZE=" or "SIZE=x" gets 555 before
      // any number is read.
      if (!checkSymbol('=') || !IsDigit(scanSpaces())) {
        return 555;
      }
      transaction_.estimatedSize = readNumberFromResponse();
    } else if (checkKey("BODY")) {
      // The text passes 8-bit bytes unchanged, so both kinds are taken as they come.
      if (!checkSymbol('=') || !(checkKey("7BIT") || checkKey("8BITMIME"))) {
        return 501;
      }
    } else {
      return 555;
    }
  }
  return 0;
}

int VSMTPInput::readRecipientParameters() {
  // Without NOTIFY a recipient gets failure and delay receipts. A NOTIFY replaces these defaults
  // entirely: NOTIFY=SUCCESS yields only a delivery receipt, and NEVER leaves all three off.
  transaction_.recipientOptions = addressOptions{};
  transaction_.recipientOptions.receiptOnFailure = true;
  transaction_.recipientOptions.receiptOnDelay = true;
  transaction_.originalRecipient.clear();
  while (scanSpaces() != 0) {
    if (checkKey("NOTIFY")) {
      if (!checkSymbol('=')) {
        return 555;
      }
      transaction_.recipientOptions = addressOptions{};
      if (checkKey("NEVER")) {
        continue;
      }
      // The keywords form a comma list, as in "SUCCESS,FAILURE"; any unknown word in it refuses
      // the whole parameter with 555.
      do {
        if (checkKey("SUCCESS")) {
          transaction_.recipientOptions.receiptOnDelivery = true;
        } else if (checkKey("FAILURE")) {
          transaction_.recipientOptions.receiptOnFailure = true;
        } else if (checkKey("DELAY")) {
          transaction_.recipientOptions.receiptOnDelay = true;
        } else {
          return 555;
        }
      } while (checkSymbol(','));
    } else if (checkKey("ORCPT")) {
      if (!checkSymbol('=')) {
        return 555;
      }
      std::optional<std::string> original = DecodeOriginalRecipient(readParameterValue());
      if (!original) {
        return 501;
      }
      transaction_.originalRecipient = std::move(*original);
    } else {
      return 555;
    }
  }
  return 0;
}

VRouteResult VSMTPInput::routeAddress(VModule*& module) {
  // The router object is used when one exists; otherwise the module registry routes the address
  // alone.
  if (Router) {
    return Router->routeAddress(transaction_.recipientName, transaction_.domainName,
                                transaction_.localName, module);
  }
  return RouteThroughModules(transaction_.recipientName, transaction_.domainName,
                             transaction_.localName, module);
}

void VSMTPInput::acceptFrom() {
  // The path line is formed first so an address too long for an envelope line is refused with 552
  // before any temp file exists.
  const std::optional<std::string> pathLine =
      FormTextEnvelope('P', static_cast<int>(VAddressStatus::kInactive), transaction_.recipientName,
                       addressOptions{}, GetGMTTime());
  if (!pathLine || pathLine->size() > kEnvelopeLineMax) {
    sendResponse(552, transaction_.recipientName, tAddrBufferFull);
    switchStatus(kFailedStep);
    return;
  }
  // Each transaction gets a fresh temp file; when it cannot be created the session ends, not just
  // the transaction.
  transaction_.tempFile = VTempFile::getFresh();
  if (!transaction_.tempFile) {
    log(kLogFailures, "temp file cannot be created");
    sendResponse(451, std::nullopt, tFileCreatingFailed);
    switchStatus(kEnding);
    return;
  }
  if (session_.authenticated) {
    log(kLogMajor, "authenticated sender '%s': MAIL FROM %s", session_.authenticatedUser,
        transaction_.recipientName);
  }
  // The order is the path line, the options line and an optional "I" envelope-ID line. milterMail
  // runs after them because it gives the filters the temp file's ID.
  transaction_.tempFile->writeString(*pathLine);
  // A logged-in submitter is trusted to relay as a client host is.
  const bool relayTrusted = session_.clientHost || session_.recentLogin || session_.authenticated;
  transaction_.tempFile->writeString(
      FormOptionsLine(transaction_.onFaultReturnEntireMessage, relayTrusted));
  if (!transaction_.envelopeID.empty()) {
    transaction_.tempFile->writeString("I " + transaction_.envelopeID + "\r\n");
  }
  // When the filters refuse, milterRefuse has already sent the reply, so only the file is dropped
  // and the step fails.
  if (!milterMail()) {
    discardTempFile();
    switchStatus(kFailedStep);
    return;
  }
  // These counters belong to this transaction; formReceivedBy reads firstRecipient when exactly
  // one address was taken.
  transaction_.nTakenAddresses = 0;
  transaction_.anyRelayedRecipient = false;
  transaction_.firstRecipient.clear();
  sendResponse(250, transaction_.recipientName, "sender accepted");
  // The 250 write may have failed and set kEnding, which must not be replaced by kInTransaction.
  if (status_ != kEnding) {
    switchStatus(kInTransaction);
  }
}

void VSMTPInput::rejectFrom(std::string_view text, int code) {
  log(kLogFailures, "Return-Path: '%s' rejected: %s", transaction_.recipientName, text);
  VMetrics::CountRefusedCode(code);
  sendResponse(code, transaction_.recipientName, text);
  if (status_ != kEnding) {
    switchStatus(kFailedStep);
  }
}

void VSMTPInput::acceptRecipient(std::string_view note) {
  // The sending limits and the filters each send their own refusal, so nothing is written to the
  // envelope or replied here.
  if (!withinSendingLimits(true) || !milterRecipient()) {
    return;
  }
  const std::optional<std::string> line =
      FormTextEnvelope('R', static_cast<int>(VAddressStatus::kWaiting), transaction_.recipientName,
                       transaction_.recipientOptions, GetGMTTime());
  if (!line || line->size() > kEnvelopeLineMax) {
    sendResponse(552, transaction_.recipientName, tAddrBufferFull);
    if (status_ != kEnding) {
      switchStatus(kFailedStep);
    }
    return;
  }
  transaction_.tempFile->writeString(*line);
  if (const std::optional<std::string> original =
          FormOriginalRecipientLine(transaction_.originalRecipient)) {
    transaction_.tempFile->writeString(*original);
  }
  // The post-increment records the first accepted recipient only while the count is still 0.
  if (transaction_.nTakenAddresses++ == 0) {
    transaction_.firstRecipient = transaction_.recipientName;
  }
  // This stays true once any accepted recipient was a relayed one.
  transaction_.anyRelayedRecipient =
      transaction_.anyRelayedRecipient || transaction_.relayingRecipient;
  sendResponse(250, transaction_.recipientName, note);
}

void VSMTPInput::rejectRecipient(std::string_view note, int code) {
  // Permanent refusals (5xx) are logged as failures and temporary ones as problems.
  log(code >= 500 ? kLogFailures : kLogProblems, "Recipient '%s' rejected: %s",
      transaction_.recipientName, note);
  VMetrics::CountRefusedCode(code);
  sendResponse(code, transaction_.recipientName, note);
}

bool VSMTPInput::formReceivedBy() {
  const std::string byHost = MailHostName();
  VReceivedInfo info;
  info.remoteHostName = remoteHostName_;
  info.fromHostComment = session_.fromHostComment;
  info.mailHostName = byHost;
  info.serverVersion = serverVersShort;
  info.extendedService = session_.extendedService;
  info.tls = isTLSActive();
  info.authenticated = session_.authenticated;
  info.fileID = transaction_.tempFile->getFileID();
  // The recipient appears in the "Received:" line only when exactly one address was taken.
  if (transaction_.nTakenAddresses == 1) {
    info.onlyRecipient = transaction_.firstRecipient;
  }
  info.gmtSeconds = GetGMTTime();
  info.localTimeDelta = localTimeDelta.load(std::memory_order_relaxed);
  transaction_.tempFile->writeString(FormReceivedHeader(info));
  // This is false when any write to the temp file so far has failed, not only this header's write.
  return !transaction_.tempFile->writeFailed();
}

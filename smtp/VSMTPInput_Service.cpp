// Replies, address and parameter reading, and the envelope lines of the SMTP session.

#include "smtp/VSMTPInput.h"

#include <utility>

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

namespace {

constexpr int kRoutingPassesMax = 10;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Routing when no router object exists: the module registry alone, with the main domain
// taken as local and rewritten addresses routed again.
VRouteResult RouteThroughModules(std::string_view address, std::string& domain,
                                 std::string& localName, VModule*& module) {
  module = nullptr;
  if (!ParseEmailAddress(address, localName, domain, nullptr, nullptr, true).ok()) {
    return VRouteResult::Error(std::string(tIncorrectEmailAddress));
  }
  for (int pass = 0; pass < kRoutingPassesMax; ++pass) {
    if (!domain.empty() && EqualStringsNoCase(domain, ServerDomainName)) {
      domain.clear();
    }
    std::optional<VRouteResult> answer = VModule::RouteAddress(domain, localName, module);
    if (!answer) {
      module = nullptr;
      return VRouteResult::Error("failed to route the address");
    }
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
  if (!writeData(reply, kReplyTimeOut)) {
    switchStatus(kEnding);
  }
}

bool VSMTPInput::readAddressFromResponse(bool sender) {
  scanSpaces();
  const std::string_view rest = restOfResponse();
  if (sender && rest.starts_with("<>")) {
    localName_.clear();
    domainName_.clear();
    recipientName_ = "<>";
    respBufferScan_ += 2;
    return true;
  }
  VResult<std::size_t> parsed = ParseEmailAddress(rest, localName_, domainName_);
  if (!parsed.ok()) {
    return false;
  }
  std::string_view raw = rest.substr(0, parsed.value());
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) {
    raw.remove_suffix(1);
  }
  if (raw.empty() || raw.size() > kEnvelopeAddressMax) {
    return false;
  }
  recipientName_ = std::string(raw);
  respBufferScan_ += parsed.value();
  return true;
}

bool VSMTPInput::readMailFromParameters() {
  onFaultReturnEntireMessage_ = false;
  envelopeID_.clear();
  estimatedSize_ = -1;
  while (scanSpaces() != 0) {
    if (checkKey("RET")) {
      if (!checkSymbol('=')) {
        return false;
      }
      if (checkKey("FULL")) {
        onFaultReturnEntireMessage_ = true;
      } else if (checkKey("HDRS")) {
        onFaultReturnEntireMessage_ = false;
      } else {
        return false;
      }
    } else if (checkKey("ENVID")) {
      if (!checkSymbol('=')) {
        return false;
      }
      readStringFromResponse(envelopeID_);
      if (envelopeID_.empty()) {
        return false;
      }
    } else if (checkKey("SIZE")) {
      if (!checkSymbol('=') || !IsDigit(scanSpaces())) {
        return false;
      }
      estimatedSize_ = readNumberFromResponse();
    } else {
      return false;
    }
  }
  return true;
}

bool VSMTPInput::readRecipientParameters() {
  recipientOptions_ = addressOptions{};
  recipientOptions_.receiptOnFailure = true;
  recipientOptions_.receiptOnDelay = true;
  while (scanSpaces() != 0) {
    if (checkKey("NOTIFY")) {
      if (!checkSymbol('=')) {
        return false;
      }
      recipientOptions_ = addressOptions{};
      if (checkKey("NEVER")) {
        continue;
      }
      do {
        if (checkKey("SUCCESS")) {
          recipientOptions_.receiptOnDelivery = true;
        } else if (checkKey("FAILURE")) {
          recipientOptions_.receiptOnFailure = true;
        } else if (checkKey("DELAY")) {
          recipientOptions_.receiptOnDelay = true;
        } else {
          return false;
        }
      } while (checkSymbol(','));
    } else if (checkKey("ORCPT")) {
      std::string ignored;
      if (!checkSymbol('=')) {
        return false;
      }
      readStringFromResponse(ignored);
      if (ignored.empty()) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

VRouteResult VSMTPInput::routeAddress(VModule*& module) {
  if (Router) {
    return Router->routeAddress(recipientName_, domainName_, localName_, module);
  }
  return RouteThroughModules(recipientName_, domainName_, localName_, module);
}

void VSMTPInput::acceptFrom() {
  const std::optional<std::string> pathLine =
      FormTextEnvelope('P', static_cast<int>(VAddressStatus::kInactive), recipientName_,
                       addressOptions{}, GetGMTTime());
  if (!pathLine || pathLine->size() > kEnvelopeLineMax) {
    sendResponse(552, recipientName_, tAddrBufferFull);
    switchStatus(kFailedStep);
    return;
  }
  tempFile_ = VTempFile::getFresh();
  if (!tempFile_) {
    log(kLogFailures, "temp file cannot be created");
    sendResponse(451, std::nullopt, tFileCreatingFailed);
    switchStatus(kEnding);
    return;
  }
  tempFile_->writeString(*pathLine);
  tempFile_->writeString(FormOptionsLine(onFaultReturnEntireMessage_, trustedHost_));
  if (!envelopeID_.empty()) {
    tempFile_->writeString("I " + envelopeID_ + "\r\n");
  }
  nTakenAddresses_ = 0;
  firstRecipient_.clear();
  sendResponse(250, recipientName_, "sender accepted");
  if (status_ != kEnding) {
    switchStatus(kInTransaction);
  }
}

void VSMTPInput::rejectFrom(std::string_view text, int code) {
  log(kLogFailures, "Return-Path: '%s' rejected: %s", recipientName_, text);
  sendResponse(code, recipientName_, text);
  if (status_ != kEnding) {
    switchStatus(kFailedStep);
  }
}

void VSMTPInput::acceptRecipient(std::string_view note) {
  const std::optional<std::string> line =
      FormTextEnvelope('R', static_cast<int>(VAddressStatus::kWaiting), recipientName_,
                       recipientOptions_, GetGMTTime());
  if (!line || line->size() > kEnvelopeLineMax) {
    sendResponse(552, recipientName_, tAddrBufferFull);
    if (status_ != kEnding) {
      switchStatus(kFailedStep);
    }
    return;
  }
  tempFile_->writeString(*line);
  if (nTakenAddresses_++ == 0) {
    firstRecipient_ = recipientName_;
  }
  sendResponse(250, recipientName_, note);
}

void VSMTPInput::rejectRecipient(std::string_view note, int code) {
  log(code >= 500 ? kLogFailures : kLogProblems, "Recipient '%s' rejected: %s", recipientName_,
      note);
  sendResponse(code, recipientName_, note);
}

bool VSMTPInput::formReceivedBy() {
  VReceivedInfo info;
  info.remoteHostName = remoteHostName_;
  info.fromHostComment = fromHostComment_;
  info.serverDomainName = ServerDomainName;
  info.serverVersion = serverVersShort;
  info.extendedService = extendedService_;
  info.fileID = tempFile_->getFileID();
  if (nTakenAddresses_ == 1) {
    info.onlyRecipient = firstRecipient_;
  }
  info.gmtSeconds = GetGMTTime();
  info.localTimeDelta = localTimeDelta.load(std::memory_order_relaxed);
  tempFile_->writeString(FormReceivedHeader(info));
  return !tempFile_->writeFailed();
}

// The headers in front of every locally stored copy, and which delivery errors are final.

#include "accounts/VLocal.h"

#include <array>

#include "core/VServer.h"
#include "queue/VMessage.h"

namespace {

// Addresses of this many characters or more are left out of "X-Real-To:".
constexpr std::size_t kRealToAddressLimit = 196;
// A further address goes on a continuation line when the line would pass this width.
constexpr std::size_t kRealToLineWidth = 70;

// Conditions that stay until someone changes the account or the message: trying again
// would only delay the report.
constexpr std::array<std::string_view, 13> kPermanentErrors = {
    "unknown user account",
    "illegal name for an account",
    "unknown secondary domain name",
    "account disabled",
    "account is full (quota exceeded)",
    "mailbox does not exist",
    "mailbox not found",
    "mailbox is not selectable",
    "cannot store: mailbox UID counter is damaged",
    "failed to open the message file",
    VLocal::tUnknownDomain,
    VLocal::tDistributionProhibited,
    "illegal mailbox name",
};

}  // namespace

void VLocal::AddReturnPathHeader(std::string& headers, std::string_view returnPath) {
  headers += "Return-Path: ";
  headers += returnPath.empty() ? std::string_view(tUnknownReturnPath) : returnPath;
  headers += tSystemEOLString;
}

void VLocal::AddXRealToHeaders(std::string& headers, const std::vector<std::string>& addresses) {
  // Built in a growing text: an address may take up to 195 characters of the first line.
  std::string block;
  std::size_t lineStart = 0;
  for (const std::string& address : addresses) {
    if (address.empty() || address.size() >= kRealToAddressLimit) {
      continue;
    }
    std::string shown = address;
    const std::size_t percent = shown.rfind('%');
    if (percent != std::string::npos) {
      shown[percent] = '@';
    }
    if (block.empty()) {
      block = "X-Real-To:";
    } else {
      block += ',';
      if (block.size() - lineStart + shown.size() > kRealToLineWidth) {
        block += tSystemEOLString;
        lineStart = block.size();
      }
    }
    block += ' ';
    block += shown;
  }
  if (!block.empty()) {
    headers += block;
    headers += tSystemEOLString;
  }
}

bool VLocal::IsPermanentDeliveryError(std::string_view text) {
  for (const std::string_view permanent : kPermanentErrors) {
    if (text == permanent) {
      return true;
    }
  }
  return false;
}

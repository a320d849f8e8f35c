// QUOTA (RFC 9208) with the one resource STORAGE: one quota root, "", for the whole account,
// its limit the account's "MaxAccountSize". Quotas are set by the administrator, so
// SETQUOTA (QUOTASET) is not offered.

#include "access/VIMAPInput.h"

#include "access/VIMAPSyntax.h"
#include "accounts/VAccount.h"
#include "mailbox/VMailboxNames.h"

namespace {

// RFC 9208 counts STORAGE in units of 1024 bytes; a part of a unit counts as one.
std::int64_t Kilobytes(std::int64_t bytes) {
  return bytes <= 0 ? 0 : (bytes + 1023) / 1024;
}

}  // namespace

std::string VIMAPInput::OverQuota(std::string_view error) {
  return error == VAccount::tAccountFull ? "[OVERQUOTA] " + std::string(error) : std::string(error);
}

std::optional<std::string> VIMAPInput::quotaResponse() const {
  std::int32_t limit = -1;  // none, as for the account's own check
  (void)userAccount_->options()->getInt(limit, VAccount::ruleMaxAccountSize);
  if (limit < 0) {
    return std::nullopt;
  }
  std::int64_t used = 0;
  if (!userAccount_->getIntInfo(used, VAccount::keyStorageUsed) || used < 0) {
    used = userAccount_->calculateAccountSize();
  }
  return ResponseLine("", -1, "QUOTA",
                      "\"\" (STORAGE " + std::to_string(Kilobytes(used)) + " " +
                          std::to_string(Kilobytes(limit)) + ")");
}

void VIMAPInput::getQuotaCommand(VIMAPScanner& scanner) {
  const std::optional<std::string> root = scanner.readAString();
  if (!root || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  if (!checkLogin()) {
    return;
  }
  const std::optional<std::string> quota = root->empty() ? quotaResponse() : std::nullopt;
  if (!quota) {
    sendNo(tNoSuchQuotaRoot);
  } else if (send(*quota)) {
    sendOK();
  }
}

void VIMAPInput::getQuotaRootCommand(VIMAPScanner& scanner) {
  const std::optional<std::string> name = scanner.readMailboxName();
  if (!name || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  if (!checkLogin()) {
    return;
  }
  bool isFolder = false;
  if (!AcceptableMailboxName(*name) || !userAccount_->mailboxExists(*name, &isFolder) || isFolder) {
    sendNo(tMailboxDoesNotExist);
    return;
  }
  // Without a limit the mailbox is under no quota root at all.
  const std::optional<std::string> quota = quotaResponse();
  const std::string wireName = AString(MailboxNameToWire(*name));
  if (send(ResponseLine("", -1, "QUOTAROOT", quota ? wireName + " \"\"" : wireName) +
           quota.value_or(""))) {
    sendOK();
  }
}

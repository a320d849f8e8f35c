#include "mailbox/VMailbox.h"

#include "core/VServer.h"
#include "mailbox/VMailboxNames.h"

namespace {

std::string_view ExtensionOf(const std::string& fileName) {
  const std::size_t slash = fileName.rfind('/');
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {};
  }
  return std::string_view(fileName).substr(dot + 1);
}

// The integer a text holds: optional blanks and sign, then decimal digits up to its end.
std::optional<std::int64_t> IntegerOf(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
    if (digits >= 18) {
      return std::nullopt;
    }
    value = value * 10 + (text[pos] - '0');
  }
  if (digits == 0 || pos != text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

VResult<std::unique_ptr<VMailbox>> VMailbox::Open(std::string_view name, VMailboxOwner& account,
                                                  std::string fileName) {
  if (!IsInboxName(name) && !CheckMailboxName(name)) {
    return VStatus::Error(tBadMailboxName);
  }
  std::unique_ptr<VMailbox> mailbox(
      new VMailbox(IsInboxName(name) ? tInboxName : name, account, std::move(fileName)));
  VResult<std::unique_ptr<VMailboxManager>> manager =
      VMailboxManager::Create(*mailbox, ExtensionOf(mailbox->fileName_));
  if (!manager.ok()) {
    return manager.status();
  }
  mailbox->manager_ = std::move(manager.value());
  mailbox->mailboxInfo_ = account.getInfoForMailbox(mailbox->name_);
  return mailbox;
}

VMailbox::VMailbox(std::string_view name, VMailboxOwner& account, std::string fileName)
    : account_(account),
      name_(name),
      fileName_(std::move(fileName)),
      logName_(account.mailboxLogName(name)) {}

VMailbox::~VMailbox() {
  if (!views_.empty()) {
    ConsoleLine("+++ cannot release the mailbox: not all views removed");
  }
  // Also when a crash left the mark of an earlier open behind.
  if (manager_ && manager_->parsed() && (modSeqOpenMarked_ || getInfoForKey(keyModSeqOpen))) {
    // The flag changes of this open are in the file; the info catches up with them.
    VSettings info;
    {
      std::lock_guard<std::mutex> guard(infoMutex_);
      info = mailboxInfo_.value_or(VSettings());
      info.addString(std::to_string(manager_->highestModSeq()), keyHighestModSeq);
      info.remove(keyModSeqOpen);
      mailboxInfo_ = info;
    }
    account_.updateInfoForMailbox(name_, info, true);
  }
  // The manager closes the file while the mailbox it logs through still exists.
  manager_.reset();
  log(kLogLowLevel, "closed");
}

std::optional<std::string> VMailbox::getInfoForKey(std::string_view key) const {
  std::lock_guard<std::mutex> guard(infoMutex_);
  if (!mailboxInfo_) {
    return std::nullopt;
  }
  const VSettingsValue* value = mailboxInfo_->find(key);
  if (value == nullptr || value->asString() == nullptr) {
    return std::nullopt;
  }
  return *value->asString();
}

bool VMailbox::getIntInfo(std::int64_t& out, std::string_view key) const {
  const std::optional<std::string> text = getInfoForKey(key);
  if (!text) {
    return false;
  }
  const std::optional<std::int64_t> value = IntegerOf(*text);
  if (!value) {
    return false;
  }
  out = *value;
  return true;
}

bool VMailbox::updateInfo(std::optional<std::string> value, std::string_view key,
                          bool immediately) {
  // Writers hold the mailbox lock exclusively, so their changes reach the account in the
  // order they were made; the account is called without infoMutex_ held.
  VSettings info;
  {
    std::lock_guard<std::mutex> guard(infoMutex_);
    info = mailboxInfo_.value_or(VSettings());
    if (value) {
      info.addString(*value, key);
    } else {
      info.remove(key);
    }
    mailboxInfo_ = info;
  }
  return account_.updateInfoForMailbox(name_, info, immediately);
}

bool VMailbox::updateIntInfo(std::int64_t value, std::string_view key, bool immediately) {
  return updateInfo(std::to_string(value), key, immediately);
}

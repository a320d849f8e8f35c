// The sending limits of an account after an SMTP login: messages a day and recipients never
// sent to before a day, so that a stolen password cannot send without end; and the budgets
// of what its Sieve script sends on its own (redirects, vacation replies), kept apart, so
// that strangers writing to it cannot use up what its owner may send. The day is the GMT
// day; the counts start again when it changes.

#include "accounts/VAccount.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "accounts/VDomain.h"
#include "core/VFileDescriptor.h"
#include "core/VFiles.h"
#include "core/VMetrics.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"

namespace {

// A day number is GMT seconds divided by this value. For example, 1700000000 gives day 19675,
// which begins at 1699920000.
constexpr std::uint32_t kSecondsPerDay = 86400;

// Atomic so a test can install or clear the clock while other threads read it. Null selects
// GetGMTTime.
std::atomic<VAccount::SendingClock> theSendingClock{nullptr};

std::uint32_t SendingNow() {
  const VAccount::SendingClock clock = theSendingClock.load();
  return clock != nullptr ? clock() : GetGMTTime();
}

// Integer division: second 1699920000 + 86399 is still day 19675, and one second later is day
// 19676.
std::int64_t Today() {
  return SendingNow() / kSecondsPerDay;
}

// Returns 0 for a missing key, a value that is not a string, empty text or a number out of range.
// from_chars reads a leading number and ignores what follows, so "12x" gives 12.
std::int64_t IntegerIn(const VSettings& settings, const char* key) {
  const VSettingsValue* value = settings.find(key);
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  std::int64_t number = 0;
  if (text == nullptr ||
      std::from_chars(text->data(), text->data() + text->size(), number).ec != std::errc()) {
    return 0;
  }
  return number;
}

// The day's counts in `info`, started again when the day changed. Call under the info lock.
void RollSendingDay(VSettings& info, std::int64_t today) {
  // A missing day reads as 0, so an account's first count starts from zero. All five counts
  // restart together, so none carries over to another day.
  if (IntegerIn(info, VAccount::keySentDay) != today) {
    info.addInt(today, VAccount::keySentDay);
    info.addInt(0, VAccount::keySentMessages);
    info.addInt(0, VAccount::keySentNewRecipients);
    info.addInt(0, VAccount::keySentRedirects);
    info.addInt(0, VAccount::keySentAutoReplies);
  }
}

// A folder account keeps the list inside its folder. Any other account keeps it beside its file,
// with the file's extension replaced by that name.
std::string SentRecipientsFileName(const std::string& entryPath, std::string_view accountType) {
  if (accountType == VAccount::FolderAccountExtension) {
    return JoinPath(entryPath, VAccount::tSentRecipientsFileName);
  }
  return std::filesystem::path(entryPath)
      .replace_extension(VAccount::tSentRecipientsFileName)
      .string();
}

}  // namespace

void VAccount::SetSendingClock(SendingClock clock) {
  theSendingClock = clock;
}

// Limits start at SendingLimits' defaults. Each getInt leaves a field as it is when the key is
// missing or bad, so the account's value wins only where it is set. For example, domain 5/7 with
// account 9 gives 9 messages and 7 recipients.
VAccount::SendingLimits VAccount::sendingLimits() const {
  SendingLimits limits;
  // The domain's values first, then the account's own; a bad value keeps the one before.
  for (const VSettings* settings : {inDomain().options()->settings.get(), options().get()}) {
    // The account may have no options of its own.
    if (settings != nullptr) {
      (void)settings->getInt(limits.maxMessages, VDomain::ruleMaxMessagesPerDay);
      (void)settings->getInt(limits.maxNewRecipients, VDomain::ruleMaxNewRecipientsPerDay);
      (void)settings->getInt(limits.maxRedirects, VDomain::ruleMaxRedirectsPerDay);
      (void)settings->getInt(limits.maxAutoReplies, VDomain::ruleMaxAutoRepliesPerDay);
    }
  }
  return limits;
}

VAccount::SendingCounts VAccount::sendingCounts() const {
  const std::int64_t today = Today();
  // A shared lock, so reads do not block one another. Counts stored for another day read as zero,
  // and nothing is written.
  VSharedGuard guard(infoLock_);
  SendingCounts counts;
  if (IntegerIn(info_, keySentDay) == today) {
    counts.messages = IntegerIn(info_, keySentMessages);
    counts.newRecipients = IntegerIn(info_, keySentNewRecipients);
    counts.redirects = IntegerIn(info_, keySentRedirects);
    counts.autoReplies = IntegerIn(info_, keySentAutoReplies);
  }
  return counts;
}

// Logs, counts the metric, then stores the refusal text with its time under keySendingRefused in
// the account's info.
void VAccount::recordSendingRefusal(std::string_view text) {
  log(kLogFailures, "sending refused: %s", text);
  VMetrics::CountSendingLimited();
  const std::string entry = FormatLoginTime(SendingNow()) + ": " + std::string(text);
  (void)updateInfo(VSettingsValue(entry), keySendingRefused, false);
}

// Only checks; countMessage counts later. A limit of 0 or less means no limit. With limit 2 and 2
// counted, the message is refused.
VStatus VAccount::admitMessage() {
  const std::int32_t limit = sendingLimits().maxMessages;
  if (limit > 0 && sendingCounts().messages >= limit) {
    const std::string text = std::string(tMessageLimitReached) + " (" + std::to_string(limit) + ")";
    recordSendingRefusal(text);
    return VStatus::Error(text);
  }
  return VStatus::OK();
}

// Counts without checking the limit, so the count can pass it.
void VAccount::countMessage() {
  const std::int64_t today = Today();
  (void)modifyInfo(
      [today](VSettings& info) {
        RollSendingDay(info, today);
        info.addInt(IntegerIn(info, keySentMessages) + 1, keySentMessages);
      },
      false);
}

// Checks and counts in one modifyInfo call. With limit 3, the counts go 0, 1 and 2 and each is
// raised, and the fourth call sees 3 and is refused while the count stays 3.
VStatus VAccount::admitAutomatic(AutomaticMessage kind) {
  const bool redirect = kind == AutomaticMessage::kRedirect;
  const SendingLimits limits = sendingLimits();
  const std::int32_t limit = redirect ? limits.maxRedirects : limits.maxAutoReplies;
  const char* key = redirect ? keySentRedirects : keySentAutoReplies;
  const std::int64_t today = Today();
  bool refused = false;
  (void)modifyInfo(
      [&](VSettings& info) {
        RollSendingDay(info, today);
        const std::int64_t count = IntegerIn(info, key);
        refused = limit > 0 && count >= limit;
        if (!refused) {
          info.addInt(count + 1, key);
        }
      },
      false);
  // The refusal is recorded after modifyInfo has returned.
  if (refused) {
    const std::string text =
        std::string(redirect ? tRedirectLimitReached : tAutoReplyLimitReached) + " (" +
        std::to_string(limit) + ")";
    recordSendingRefusal(text);
    return VStatus::Error(text);
  }
  return VStatus::OK();
}

// Called with sendingLock_ held. The first call loads the file into the set, with blank lines
// skipped and a missing file read as empty. Later additions go to both.
bool VAccount::knowsRecipientLocked(const std::string& address) {
  if (!sentRecipients_) {
    sentRecipients_.emplace();
    const std::optional<std::string> text =
        ReadWholeFile(SentRecipientsFileName(accountFileOrFolderName_, accountType_));
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) {
        sentRecipients_->insert(line);
      }
    }
  }
  return sentRecipients_->contains(address);
}

VStatus VAccount::admitRecipient(std::string_view address) {
  // Addresses are compared without letter case; a line end inside would split the file's line.
  std::string key = LowerCased(address);
  std::erase_if(key, [](char c) { return c == '\r' || c == '\n'; });
  // Held across the check, the count and the recording, so two threads cannot both count one new
  // address.
  std::lock_guard<std::mutex> guard(sendingLock_);
  // A known address costs nothing on any day, because the file keeps it.
  if (knowsRecipientLocked(key)) {
    return VStatus::OK();
  }
  const std::int32_t limit = sendingLimits().maxNewRecipients;
  const std::int64_t today = Today();
  bool refused = false;
  (void)modifyInfo(
      [&](VSettings& info) {
        RollSendingDay(info, today);
        const std::int64_t count = IntegerIn(info, keySentNewRecipients);
        // A refused address is not recorded, so it counts as new when it is admitted on a later
        // day.
        refused = limit > 0 && count >= limit;
        if (!refused) {
          info.addInt(count + 1, keySentNewRecipients);
        }
      },
      false);
  if (refused) {
    const std::string text =
        std::string(tRecipientLimitReached) + " (" + std::to_string(limit) + ")";
    recordSendingRefusal(text);
    return VStatus::Error(text);
  }
  // The address goes into the set first. If the append fails, it is only logged, the address stays
  // admitted, and it stays known until the list is read from the file again.
  sentRecipients_->insert(key);
  const std::string path = SentRecipientsFileName(accountFileOrFolderName_, accountType_);
  VFileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFilePermissions));
  const std::string line = key + "\n";
  if (!file.valid() ||
      ::write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    log(kLogFailures, "failed to record a recipient in %s", path);
  }
  return VStatus::OK();
}

// VSMTPInput (Limits): a session that sends no message ends. Without these limits a client
// could hold a channel for ever with a NOOP every few minutes, and a few addresses could hold
// every channel of the port; each MAIL also costs SPF lookups. Three limits apply between two
// messages (and from the greeting to the first): a deadline for the command reads
// ("MaxTimeWithoutMessage"), a count of the commands that do nothing ("MaxIdleCommands", as
// Postfix counts its junk commands) and a count of transactions ("MaxEmptyTransactions").
// The text of a message is read under its own time-outs, never under the deadline.

#include "smtp/VSMTPInput.h"

#include <algorithm>
#include <chrono>

#include "core/VMailHostName.h"
#include "core/VMetrics.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "smtp/VSMTPInput_private.h"

std::atomic<std::int32_t> VSMTPInput::maxTimeWithoutMessage_{kDefaultMaxTimeWithoutMessage};
std::atomic<std::int32_t> VSMTPInput::maxIdleCommands_{kDefaultMaxIdleCommands};
std::atomic<std::int32_t> VSMTPInput::maxEmptyTransactions_{kDefaultMaxEmptyTransactions};

namespace {

constexpr int kDrainSeconds = 1;
constexpr std::size_t kDrainMax = 256 * 1024;

constexpr std::string_view tNoMessageInTime = "no message in time, closing connection";
constexpr std::string_view tTooManyIdleCommands =
    "too many commands without a message, closing connection";
constexpr std::string_view tTooManyEmptyTransactions =
    "too many transactions without a message, closing connection";

}  // namespace

bool VSMTPInput::readLimitSettings(const VSettings& settings) {
  std::int32_t seconds = maxTimeWithoutMessage_.load();
  std::int32_t idle = maxIdleCommands_.load();
  std::int32_t transactions = maxEmptyTransactions_.load();
  if (!settings.getTimeDelta(seconds, ruleMaxTimeWithoutMessage) ||
      !settings.getInt(idle, ruleMaxIdleCommands) ||
      !settings.getInt(transactions, ruleMaxEmptyTransactions)) {
    return false;
  }
  maxTimeWithoutMessage_ = seconds;
  maxIdleCommands_ = idle;
  maxEmptyTransactions_ = transactions;
  return true;
}

void VSMTPInput::addLimitSettings(VSettings& settings) {
  settings.addTimeDelta(maxTimeWithoutMessage_.load(), keyMaxTimeWithoutMessage);
  settings.addInt(maxIdleCommands_.load(), keyMaxIdleCommands);
  settings.addInt(maxEmptyTransactions_.load(), keyMaxEmptyTransactions);
}

void VSMTPInput::resetLimitSettings() {
  maxTimeWithoutMessage_ = kDefaultMaxTimeWithoutMessage;
  maxIdleCommands_ = kDefaultMaxIdleCommands;
  maxEmptyTransactions_ = kDefaultMaxEmptyTransactions;
}

void VSMTPInput::restartMessageLimits() {
  session_.messageDeadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(maxTimeWithoutMessage_.load());
  session_.idleCommands = 0;
  session_.emptyTransactions = 0;
}

bool VSMTPInput::readCommandLine() {
  const auto commandDeadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kCommandTimeOut);
  const bool messageDeadlineFirst = session_.messageDeadline < commandDeadline;
  // The whole line within the time: a client trickling its bytes gains nothing.
  if (readResponseUntil(std::min(commandDeadline, session_.messageDeadline))) {
    return true;
  }
  if (readTimedOut() && messageDeadlineFirst) {
    closeForLimit(tNoMessageInTime);
  }
  return false;
}

bool VSMTPInput::allowIdleCommand() {
  if (++session_.idleCommands <= maxIdleCommands_.load()) {
    return true;
  }
  closeForLimit(tTooManyIdleCommands);
  return false;
}

bool VSMTPInput::allowNewTransaction() {
  if (session_.emptyTransactions >= maxEmptyTransactions_.load()) {
    closeForLimit(tTooManyEmptyTransactions);
    return false;
  }
  ++session_.emptyTransactions;
  return true;
}

void VSMTPInput::closeForLimit(std::string_view why) {
  log(kLogProblems, "%s", why);
  VMetrics::CountRefusedCode(421);
  // RFC 5321 3.8: 421 tells the client that the channel closes.
  sendResponse(421, MailHostName(), why);
  // A client pipelining its commands has more of them on the way: read unread, they would
  // reset the connection and lose the 421.
  closeGently(kDrainSeconds, kDrainMax);
  switchStatus(kEnding);
}

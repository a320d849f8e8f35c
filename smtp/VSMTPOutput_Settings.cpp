// The delivery settings of the SMTP module.

#include "smtp/VSMTPOutput.h"

#include <mutex>

#include "core/VSettings.h"
#include "smtp/VSMTPOutput_private.h"
#include "smtp/VSMTPRelays.h"

namespace {

// Longer than any of tRelayAddressOrders, so that a longer text reads as a wrong one.
constexpr std::size_t kRelayAddressOrderMax = 31;

}  // namespace

// Each setting goes into the dictionary from a single atomic load. The relay address order goes in
// as its text, and the TLS domain list goes in only when it is not empty.
void VSMTPOutput::getSettings(VSettings& settings) {
  const VSMTPOutputSettings& s = OutputSettings();
  settings.addInt(s.maxOutputChannels.load(), keyMaxOutputChannels);
  settings.addTimeDelta(s.maxAttemptsTime.load(), keyMaxAttemptsTime);
  settings.addTimeDelta(s.delayFailedTime.load(), keyDelayFailedTime);
  settings.addInt(s.channelsPerHost.load(), keyChannelsPerHost);
  settings.addTimeDelta(s.startParallel.load(), keyStartParallel);
  settings.addBoolean(s.sendWakeups.load(), keySendWakeups);
  settings.addString(s.backupServerName(), keyBackupServer);
  settings.addTimeDelta(s.wakeupInterval.load(), keyWakeupInterval);
  settings.addTimeDelta(s.delayFailedFrom.load(), keyDelayFailedFrom);
  settings.addTimeDelta(s.delayFailedRecipient.load(), keyDelayFailedRecipient);
  settings.addInt(s.relayPort.load(), keyRelayPort);
  settings.addTimeDelta(s.connectTimeout.load(), keyConnectTimeout);
  settings.addTimeDelta(s.replyTimeout.load(), keyRelayReplyTimeout);
  settings.addBoolean(s.requireTLSForeignServer.load(), keyRequireTLSForeignServer);
  settings.addBoolean(s.mtaSTSOutgoing.load(), keyMTASTSOutgoing);
  // The stored enum value indexes tRelayAddressOrders, which turns the order back into the text
  // that ParseRelayAddressOrder accepts.
  settings.addString(tRelayAddressOrders[static_cast<std::size_t>(s.relayAddressOrder.load())],
                     keyRelayAddressOrder);
  if (std::string domains = s.requireTLSDomainList(); !domains.empty()) {
    settings.addString(domains, keyRequireTLSDomains);
  }
}

// Each value is read into a local that starts at the current setting, so a key missing from the
// dictionary keeps that setting. The backup server and the TLS domain list are the exceptions:
// they start empty. Nothing is stored until every read and check has passed, so a refused
// dictionary changes nothing. A null dictionary is accepted and also changes nothing.
bool VSMTPOutput::setSettings(const VSettings* settings) {
  if (settings == nullptr) {
    return true;
  }
  VSMTPOutputSettings& s = OutputSettings();
  std::int32_t channels = s.maxOutputChannels.load();
  std::int32_t attempts = s.maxAttemptsTime.load();
  std::int32_t failedTime = s.delayFailedTime.load();
  std::int32_t perHost = s.channelsPerHost.load();
  std::int32_t parallel = s.startParallel.load();
  bool wakeups = s.sendWakeups.load();
  std::string backup;  // emptied first: a missing key means no backup server
  std::int32_t interval = s.wakeupInterval.load();
  std::int32_t failedFrom = s.delayFailedFrom.load();
  std::int32_t failedRecipient = s.delayFailedRecipient.load();
  std::int32_t port = s.relayPort.load();
  std::int32_t connect = s.connectTimeout.load();
  std::int32_t reply = s.replyTimeout.load();
  bool requireTLS = s.requireTLSForeignServer.load();
  bool mtaSTS = s.mtaSTSOutgoing.load();
  std::string tlsDomains;  // emptied first, as the backup server
  VRelayAddressOrder order = s.relayAddressOrder.load();
  // An empty order text keeps the current order. A text that getString refuses, or one that does
  // not parse, such as "IPv6 only", refuses the whole call.
  bool orderRead = true;
  if (std::string orderText;
      !settings->getString(orderText, kRelayAddressOrderMax, keyRelayAddressOrder)) {
    orderRead = false;  // not a text
  } else if (!orderText.empty()) {
    const std::optional<VRelayAddressOrder> parsed = ParseRelayAddressOrder(orderText);
    orderRead = parsed.has_value();
    order = parsed.value_or(order);
  }
  // The || chain stops at the first failed read. An example is a relay port of "0" or "65536"
  // against its rule. The locals filled before that read are dropped.
  if (!settings->getInt(channels, ruleMaxOutputChannels) ||
      !settings->getTimeDelta(attempts, ruleMaxAttemptsTime) ||
      !settings->getTimeDelta(failedTime, ruleDelayFailedTime) ||
      !settings->getInt(perHost, ruleChannelsPerHost) ||
      !settings->getTimeDelta(parallel, ruleStartParallel) ||
      !settings->getBoolean(wakeups, ruleSendWakeups) ||
      !settings->getString(backup, ruleBackupServer) ||
      !settings->getTimeDelta(interval, ruleWakeupInterval) ||
      !settings->getTimeDelta(failedFrom, ruleDelayFailedFrom) ||
      !settings->getTimeDelta(failedRecipient, ruleDelayFailedRecipient) ||
      !settings->getInt(port, ruleRelayPort) ||
      !settings->getTimeDelta(connect, ruleConnectTimeout) ||
      !settings->getTimeDelta(reply, ruleRelayReplyTimeout) ||
      !settings->getBoolean(requireTLS, ruleRequireTLSForeignServer) ||
      !settings->getBoolean(mtaSTS, ruleMTASTSOutgoing) ||
      !settings->getString(tlsDomains, ruleRequireTLSDomains) || !orderRead) {
    return false;
  }
  // The backup server is only checked here, with 25 as the default port; the text itself is what
  // gets stored. For example, "backup.test:0" and ":25" are refused, while "backup.test" is
  // accepted.
  if (!backup.empty() && !SplitHostAndPort(backup, 25)) {
    return false;
  }
  // Each atomic is stored separately, so a channel reading during this sequence may see some new
  // values alongside some old ones.
  s.maxOutputChannels = channels;
  s.maxAttemptsTime = attempts;
  s.delayFailedTime = failedTime;
  s.channelsPerHost = perHost;
  s.startParallel = parallel;
  s.sendWakeups = wakeups;
  {
    // Both strings are replaced under backupLock, the same lock that backupServerName and
    // requireTLSDomainList take when they copy them.
    std::lock_guard<std::mutex> guard(s.backupLock);
    s.backupServer = std::move(backup);
    s.requireTLSDomains = std::move(tlsDomains);
  }
  s.wakeupInterval = interval;
  s.delayFailedFrom = failedFrom;
  s.delayFailedRecipient = failedRecipient;
  s.relayPort = port;
  s.connectTimeout = connect;
  s.replyTimeout = reply;
  s.requireTLSForeignServer = requireTLS;
  s.mtaSTSOutgoing = mtaSTS;
  s.relayAddressOrder = order;
  // When delivery is running, the dispatcher is given the new channel limit straight away. When
  // delivery is stopped, the limit applies only through the stored setting.
  if (std::shared_ptr<VSMTPOutputState> state = OutputState()) {
    state->outChannels->setMaxStreams(static_cast<std::uint16_t>(channels));
  }
  return true;
}

// Puts back the same defaults that VSMTPOutputSettings starts with, for example 50 output
// channels, relay port 25, MTA-STS on and IPv4 first. The backup server and the TLS domain list
// are emptied.
void VSMTPOutput::resetSettings() {
  VSMTPOutputSettings& s = OutputSettings();
  using D = VSMTPOutputSettings;
  s.maxOutputChannels = D::kDefaultMaxOutputChannels;
  s.maxAttemptsTime = D::kDefaultMaxAttemptsTime;
  s.delayFailedTime = D::kDefaultDelayFailedTime;
  s.channelsPerHost = D::kDefaultChannelsPerHost;
  s.startParallel = D::kDefaultStartParallel;
  s.sendWakeups = false;
  {
    std::lock_guard<std::mutex> guard(s.backupLock);
    s.backupServer.clear();
    s.requireTLSDomains.clear();
  }
  s.wakeupInterval = D::kDefaultWakeupInterval;
  s.delayFailedFrom = D::kDefaultDelayFailedFrom;
  s.delayFailedRecipient = D::kDefaultDelayFailedRecipient;
  s.relayPort = D::kDefaultRelayPort;
  s.connectTimeout = D::kDefaultConnectTimeout;
  s.replyTimeout = D::kDefaultRelayReplyTimeout;
  s.requireTLSForeignServer = false;
  s.mtaSTSOutgoing = true;
  s.relayAddressOrder = VRelayAddressOrder::kIPv4First;
  if (std::shared_ptr<VSMTPOutputState> state = OutputState()) {
    // The limit is read back from the atomic that was just set, so the dispatcher gets the same
    // value that is stored.
    state->outChannels->setMaxStreams(static_cast<std::uint16_t>(s.maxOutputChannels.load()));
  }
}

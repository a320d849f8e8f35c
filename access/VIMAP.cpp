#include "access/VIMAP.h"

#include <algorithm>
#include <utility>

#include "access/VIMAPInput.h"
#include "core/VServer.h"
#include "net/VSpamLearner.h"

std::unique_ptr<VModule> VIMAP::Create() {
  const bool systemPorts = CanUseSystemPorts();
  return std::make_unique<VIMAP>(
      systemPorts ? kPortNumber : kAlternatePortNumber,
      [] { return std::make_unique<VIMAPInput>(); },
      systemPorts ? kTLSPortNumber : kAlternateTLSPortNumber);
}

VIMAP::VIMAP(std::uint16_t portNumber, VStreamFactory factory, std::uint16_t tlsPortNumber)
    : VAccessModule("IMAP", portNumber, tlsPortNumber, std::move(factory), &VIMAP::BusyReply) {
  log(kLogLowLevel, "IMAP installed");
}

std::string VIMAP::BusyReply(VAdmission reason) {
  return std::string("* BYE [UNAVAILABLE] ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}

bool VIMAP::setSettings(const VSettings* settings) {
  std::int32_t idle = kDefaultPreLoginTimeOut;
  std::int32_t whole = kDefaultMaxPreLoginTime;
  std::int32_t idling = kDefaultIdleTimeOut;
  bool specialFolders = true;
  std::string learnURL;
  if (settings != nullptr && (!settings->getTimeDelta(idle, settingRules[0]) ||
                              !settings->getTimeDelta(whole, settingRules[1]) ||
                              !settings->getBoolean(specialFolders, settingRules[2]) ||
                              !settings->getString(learnURL, settingRules[3]) ||
                              !settings->getTimeDelta(idling, settingRules[4]))) {
    return false;
  }
  if (const VStatus learning = VSpamLearner::setURL(learnURL); !learning.ok()) {
    LogLine("IMAP", nullptr, kLogFailures, "%s", learning.text());
    return false;
  }
  if (!VAccessModule::setSettings(settings)) {
    return false;
  }
  preLoginTimeOut_ = idle;
  maxPreLoginTime_ = whole;
  idleTimeOut_ = idling;
  createSpecialFolders_ = specialFolders;
  return true;
}

std::optional<VSettings> VIMAP::getSettings() const {
  std::optional<VSettings> settings = VAccessModule::getSettings();
  if (settings) {
    settings->addTimeDelta(preLoginTimeOut_.load(), keyPreLoginTimeOut);
    settings->addTimeDelta(maxPreLoginTime_.load(), keyMaxPreLoginTime);
    settings->addTimeDelta(idleTimeOut_.load(), keyIdleTimeOut);
    settings->addBoolean(createSpecialFolders_.load(), keyCreateSpecialFolders);
    settings->addString(VSpamLearner::url(), keySpamLearnURL);
  }
  return settings;
}

std::int32_t& VIMAP::preLoginCountLocked(const VStreamDispatch* dispatcher) {
  return dispatcher == &tlsListener().dispatcher() ? preLoginTLS_ : preLogin_;
}

bool VIMAP::enterPreLogin(const VStreamDispatch* dispatcher) {
  if (dispatcher == nullptr) {
    return true;
  }
  // Half, but at least one: a listener of one channel still lets its client log in.
  const std::int32_t share = std::max(1, dispatcher->getMaxStreams() / 2);
  std::lock_guard<std::mutex> guard(preLoginMutex_);
  std::int32_t& count = preLoginCountLocked(dispatcher);
  if (count >= share) {
    return false;
  }
  ++count;
  return true;
}

void VIMAP::leavePreLogin(const VStreamDispatch* dispatcher) {
  if (dispatcher == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(preLoginMutex_);
  --preLoginCountLocked(dispatcher);
}

/*
 * Builds the "IMAP" access module and adds IMAP settings to those every access module has.
 * setSettings reads and checks the pre-login limits and the IMAP keys, sets the spam learning URL,
 * then passes the dictionary to VAccessModule::setSettings. It stores the limits, idle time-out
 * and special-folder switch only once all of these have succeeded. getSettings writes the same
 * values back after the shared ones.
 */
#include "access/VIMAP.h"

#include <utility>

#include "access/VIMAPInput.h"
#include "core/VServer.h"
#include "filter/VSpamLearner.h"

// Standard ports 143 and 993 when the process may use system ports, else 8143 and 8993.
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

// Only kAddressBusy gets the per-address text; any other reason gives "* BYE [UNAVAILABLE] too
// many connections, try later" CR LF.
std::string VIMAP::BusyReply(VAdmission reason) {
  return std::string("* BYE [UNAVAILABLE] ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}

bool VIMAP::setSettings(const VSettings* settings) {
  const std::optional<VPreLoginLimits::Times> preLogin = VPreLoginLimits::Read(settings);
  std::int32_t idling = kDefaultIdleTimeOut;
  bool specialFolders = true;
  std::string learnURL;
  // Without a dictionary only the pre-login limits are read, and the IMAP keys keep their defaults
  // (1800 seconds, special folders on).
  if (!preLogin ||
      (settings != nullptr && (!settings->getBoolean(specialFolders, settingRules[0]) ||
                               !settings->getString(learnURL, settingRules[1]) ||
                               !settings->getTimeDelta(idling, settingRules[2])))) {
    return false;
  }
  if (const VStatus learning = VSpamLearner::setURL(learnURL); !learning.ok()) {
    LogLine("IMAP", nullptr, kLogFailures, "%s", learning.text());
    return false;
  }
  // The shared settings come after every IMAP value is checked, so a refused IMAP value stops
  // before the listeners are touched.
  if (!VAccessModule::setSettings(settings)) {
    return false;
  }
  // The new values are stored only after both the IMAP and the shared settings were accepted.
  preLogin_.apply(*preLogin);
  idleTimeOut_ = idling;
  createSpecialFolders_ = specialFolders;
  return true;
}

std::optional<VSettings> VIMAP::getSettings() const {
  std::optional<VSettings> settings = VAccessModule::getSettings();
  if (settings) {
    preLogin_.addSettings(*settings);
    settings->addTimeDelta(idleTimeOut_.load(), keyIdleTimeOut);
    settings->addBoolean(createSpecialFolders_.load(), keyCreateSpecialFolders);
    settings->addString(VSpamLearner::url(), keySpamLearnURL);
  }
  return settings;
}

/*
 * Implements the SMTP module: Create builds the port 25 and the two submission listeners and
 * starts the delivery side (VSMTPOutput) before the module is returned. setSettings reads the
 * relay switches into atomics and the relay host name under serverNameLock_, then configures each
 * listener. getSettings writes them back the same way. routeAddress claims address literals,
 * ".smtp" forced routes and, in the final pass, dotted domains. Queue calls are passed on to
 * VSMTPOutput.
 */
#include "smtp/VSMTP.h"

#include <mutex>
#include <utility>

#include "auth/VIPLists.h"
#include "core/VFiles.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "core/VText.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"
#include "mailauth/VSenderAuthentication.h"
#include "queue/VAddress.h"
#include "queue/VMessage.h"
#include "smtp/VSMTPFormat.h"
#include "smtp/VSMTPInput.h"
#include "smtp/VSMTPOutput.h"

namespace {

// A domain ending in this suffix is sent by SMTP to the host named before it; routeAddress strips
// the suffix.
constexpr std::string_view kForcedSMTPSuffix = ".smtp";

// This is a cheap first test before trying to parse the domain as a dotted address.
bool StartsWithDigit(std::string_view text) {
  return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

}  // namespace

VSMTP::VSMTP() : VModule(tModuleName), foreignMailServerName_(tDefaultForeignServer) {}

// The listeners are closed before the delivery side, so no new session starts while output shuts
// down.
VSMTP::~VSMTP() {
  closeReceiving();
  VSMTPOutput::close();
}

std::unique_ptr<VModule> VSMTP::Create() {
  std::unique_ptr<VSMTP> module(new VSMTP());
  // Without the right to use system ports, each listener takes its 8xxx alternate port.
  const std::uint16_t port = CanUseSystemPorts() ? kSMTPPort : kAlternateSMTPPort;
  VSMTP* self = module.get();
  const bool systemPorts = CanUseSystemPorts();
  // Port 25 sessions are built without the submission flag, unlike the two submission listeners.
  module->listener_ = std::make_unique<VListener>(
      self, port,
      [self]() -> std::unique_ptr<VStream> { return std::make_unique<VSMTPInput>(*self); },
      &VSMTP::BusyReply);
  const auto submission = [self]() -> std::unique_ptr<VStream> {
    return std::make_unique<VSMTPInput>(*self, true);
  };
  module->submissionListener_ =
      std::make_unique<VListener>(self, systemPorts ? kSubmissionPort : kAlternateSubmissionPort,
                                  submission, &VSMTP::BusyReply);
  // A client of implicit TLS cannot read a plain busy reply: it is closed without one.
  module->submissionsListener_ = std::make_unique<VListener>(
      self, systemPorts ? kSubmissionsPort : kAlternateSubmissionsPort, submission);
  module->submissionsListener_->dispatcher().setImplicitTLS(true);
  // Strangers use these ports before any login: no few addresses may hold every channel.
  for (VListener* listener :
       {module->listener(), module->submissionListener(), module->submissionsListener()}) {
    listener->setAddressShare(kAddressShare);
  }
  // On failure the module goes out of scope here, and its destructor closes the listeners already
  // made.
  if (!VSMTPOutput::start(*self)) {
    return nullptr;
  }
  ServerLog(kLogLowLevel, "SMTP installed");
  return module;
}

std::string VSMTP::BusyReply(VAdmission reason) {
  return FormSMTPReply(
      421, false, MailHostName(),
      reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections);
}

// The loop goes through pointers to the members, so reset() empties them; a second call finds them
// null and does nothing.
void VSMTP::closeReceiving() {
  for (std::unique_ptr<VListener>* listener :
       {&listener_, &submissionListener_, &submissionsListener_}) {
    if (*listener) {
      (*listener)->close();
      listener->reset();
    }
  }
}

// Receiving stops first, then delivery, then the base module.
void VSMTP::close() {
  closeReceiving();
  VSMTPOutput::close();
  VModule::close();
}

std::string VSMTP::foreignServerName() const {
  // The name is copied under the lock, so a caller never holds a reference that a settings change
  // could replace.
  std::lock_guard<VLock> guard(serverNameLock_);
  return foreignMailServerName_;
}

int VSMTP::wakeupDomain(std::string_view domain) {
  return VSMTPOutput::wakeupDomain(domain);
}

// ---- Settings ----------------------------------------------------------------------------

void VSMTP::countOpenSessions(VMetrics::Gauges& gauges) {
  // Every listener counts: the submission ports' sessions are SMTP sessions too.
  auto busy = [](VListener* listener) -> std::int64_t {
    // A closed listener is null and counts as 0.
    return listener == nullptr ? 0 : listener->dispatcher().busyCount();
  };
  gauges.openSessions[static_cast<int>(VMetricProtocol::kSMTP)] =
      busy(listener()) + busy(submissionListener()) + busy(submissionsListener());
}

bool VSMTP::setSettings(const VSettings* settings) {
  if (!VModule::setSettings(settings)) {
    return false;
  }
  // A null settings pointer reaches here too: the input and sender checks reset their own values
  // before this module does.
  if (!VSMTPInput::setSettings(settings) || !VSenderAuthentication::setSettings(settings)) {
    return false;
  }
  if (settings == nullptr) {
    popBeforeSMTP_ = false;
    VSMTPOutput::resetSettings();
    bool applied = true;
    for (VListener* listener : {listener(), submissionListener(), submissionsListener()}) {
      if (listener != nullptr) {
        // applied is kept on the right, so every listener is still reset after one fails.
        applied = listener->setSettings(0, kDefaultChannels) && applied;
      }
    }
    return applied;
  }
  // The switches are read starting from their current values; the members change only after every
  // read succeeds.
  bool relay = relayStrangers_.load();
  bool verify = checkMailFrom_.load();
  bool useForeign = viaForeignMailServer_.load();
  bool popBeforeSMTP = popBeforeSMTP_.load();
  std::string server;  // cleared first: a missing key leaves no relay host
  if (!settings->getBoolean(relay, ruleRelayStrangers) ||
      !settings->getBoolean(verify, ruleVerifyReturnPath) ||
      !settings->getString(server, ruleForeignServer) ||
      !settings->getBoolean(useForeign, ruleUseForeignServer) ||
      !settings->getBoolean(popBeforeSMTP, rulePOPBeforeSMTP) ||
      !VSMTPOutput::setSettings(settings)) {
    // On any failed read, none of this module's switches or the host name have changed.
    return false;
  }
  relayStrangers_ = relay;
  checkMailFrom_ = verify;
  viaForeignMailServer_ = useForeign;
  popBeforeSMTP_ = popBeforeSMTP;
  {
    std::lock_guard<VLock> guard(serverNameLock_);
    foreignMailServerName_ = std::move(server);
  }
  // After closeReceiving there are no listeners left to configure.
  if (!listener_) {
    return true;
  }
  // Short-circuit: once one listener refuses its settings, the later listeners are left as they
  // were.
  return setListenerSettings(*listener_, *settings, keyListener) &&
         setListenerSettings(*submissionListener_, *settings, keySubmissionListener) &&
         setListenerSettings(*submissionsListener_, *settings, keySubmissionsListener);
}

bool VSMTP::setListenerSettings(VListener& listener, const VSettings& settings, const char* key) {
  const VSettings* listenerSettings = nullptr;
  if (!settings.getSubOptions(listenerSettings, key)) {
    return false;
  }
  if (listenerSettings == nullptr) {
    return listener.setSettings(0, kDefaultChannels);
  }
  // A listener dictionary naming only the port still gets the usual number of channels.
  VSettings effective = *listenerSettings;
  if (!effective.contains(VListener::keyMaxInputChannels)) {
    effective.addInt(kDefaultChannels, VListener::keyMaxInputChannels);
  }
  return listener.setSettings(&effective);
}

VStatus VSMTP::UpgradeSettingsFile(bool newBase) {
  const std::string path = SettingsFilePath(tModuleName);
  VSettings settings;
  if (FileExists(path)) {
    VResult<VSettings> stored = LoadSettingsFile(path);
    if (!stored.ok()) {
      return stored.status();  // left alone: restoring it reports the fault
    }
    // The key is already present: the administrator's choice stands and nothing is written.
    if (stored.value().contains(keyPOPBeforeSMTP)) {
      return VStatus::OK();
    }
    settings = std::move(stored.value());
  } else {
    // Without a file the module ran at level 3 (kLogProblems); a file without "LogLevel"
    // would mean 5.
    settings.addInt(kLogProblems, keyLogLevel);
  }
  const bool keep = !newBase;
  // A new base gets NO; an older base gets YES, keeping its relaying for POP3 and IMAP clients.
  settings.addBoolean(keep, keyPOPBeforeSMTP);
  VStatus written = WriteSettingsFile(path, settings);
  if (!written.ok()) {
    ServerLog(kLogCrashesOnly, "SMTP: failed to write POPBeforeSMTP into the settings: %s",
              written.text());
  } else if (keep) {
    // Only the YES case is logged, because it keeps relaying without AUTH.
    ServerLog(kLogMajor,
              "SMTP: POPBeforeSMTP = YES written into the settings of an older "
              "version: POP3 and IMAP clients still relay without AUTH");
  }
  return written;
}

std::optional<VSettings> VSMTP::getSettings() const {
  std::optional<VSettings> settings = VModule::getSettings();
  if (!settings) {
    return std::nullopt;
  }
  settings->addBoolean(viaForeignMailServer_.load(), keyUseForeignServer);
  settings->addString(foreignServerName(), keyForeignServer);
  settings->addBoolean(relayStrangers_.load(), keyRelayStrangers);
  settings->addBoolean(checkMailFrom_.load(), keyVerifyReturnPath);
  settings->addBoolean(popBeforeSMTP_.load(), keyPOPBeforeSMTP);
  VSMTPInput::getSettings(*settings);
  VSenderAuthentication::getSettings(*settings);
  VSMTPOutput::getSettings(*settings);
  // All three listeners are made and reset together, so checking listener_ covers the other two.
  if (listener_) {
    settings->addSubOptions(listener_->getSettings(), keyListener);
    settings->addSubOptions(submissionListener_->getSettings(), keySubmissionListener);
    settings->addSubOptions(submissionsListener_->getSettings(), keySubmissionsListener);
  }
  return settings;
}

// ---- Routing -----------------------------------------------------------------------------

std::optional<VRouteResult> VSMTP::routeAddress(std::string& domain, std::string& localName,
                                                bool final) {
  // An empty domain is not claimed here.
  if (domain.empty()) {
    return std::nullopt;
  }
  // A dotted address as the domain is written as an address literal and routed again.
  if (StartsWithDigit(domain) && StringToIPAddress(domain) != 0) {
    domain = "[" + domain + "]";
    return VRouteResult::RouteAgain();
  }
  if (domain.front() == '[') {
    const std::optional<VIPAddress> address = VIPAddress::ParseLiteral(domain);
    if (!address || address->isUnspecified()) {
      return VRouteResult::Error(tBadIPAddressFormat);
    }
    if (VIPLists::isLocalIPAddress(*address)) {
      domain.clear();  // one of ours: the local part is a local address
      return VRouteResult::RouteAgain();
    }
    // Sent to that address, with the bare local part; one spelling per address, so that its
    // mail waits in one host queue.
    domain = address->literal();
    return VRouteResult::Accepted();
  }
  // At least one character must come before the suffix: "relay.example.smtp" becomes
  // "relay.example", while ".smtp" alone falls through.
  if (domain.size() >= kForcedSMTPSuffix.size() + 1 && domain.ends_with(kForcedSMTPSuffix)) {
    domain.resize(domain.size() - kForcedSMTPSuffix.size());
    ToLowerCase(domain);
    return VRouteResult::Accepted();
  }
  // Earlier passes and dotless names are left to other modules.
  if (!final || domain.find('.') == std::string::npos) {
    return std::nullopt;
  }
  if (localName.size() + 1 + domain.size() <= kAddressStringMax) {
    localName += '@';
    localName += domain;
  }
  if (viaForeignMailServer_.load()) {
    // With a fixed relay every remote domain shares that host's queue; otherwise the lowercased
    // domain names the queue.
    domain = foreignServerName();
  } else {
    ToLowerCase(domain);
  }
  return VRouteResult::Accepted();
}

// ---- Queueing ----------------------------------------------------------------------------

void VSMTP::enqueue(const std::shared_ptr<VMessage>& message, std::string_view host, VAddress* head,
                    VAddress* tail) {
  VSMTPOutput::enqueue(message, host, head, tail);
}

void VSMTP::withHostsQueue(const std::function<void(VHostsQueue&)>& visit) {
  VSMTPOutput::withHostsQueue(visit);
}

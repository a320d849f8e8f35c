#include "web/VHTTP.h"

#include "web/VHTTPAdminInput.h"
#include "web/VHTTPChallengeInput.h"
#include "web/VHTTPUserInput.h"
#include "web/VListenerControls.h"

namespace {

// A listener's dictionary from the settings, or its defaults when there is none. A dictionary
// that only moves the port must not leave a new listener closed.
// `perAddress` (0: the listener's own default) is the default limit per address.
bool ApplyListenerSettings(VListener& listener, const VSettings* settings, const char* key,
                           std::uint16_t port, std::uint16_t channels,
                           std::int32_t perAddress = 0) {
  const VSettings* listenerSettings = nullptr;
  if (settings != nullptr && !settings->getSubOptions(listenerSettings, key)) {
    return false;
  }
  if (listenerSettings == nullptr) {
    if (!listener.setSettings(port, channels)) {
      return false;
    }
    if (perAddress == 0) {
      return true;
    }
    VSettings limit;
    limit.addInt(perAddress, VListener::keyMaxChannelsPerAddress);
    return listener.setSettings(&limit);
  }
  VSettings withDefaults = *listenerSettings;
  if (perAddress != 0 && !withDefaults.contains(VListener::keyMaxChannelsPerAddress) &&
      listener.maxStreams() == 0) {
    withDefaults.addInt(perAddress, VListener::keyMaxChannelsPerAddress);
  }
  if (!withDefaults.contains(VListener::keyMaxInputChannels) && listener.maxStreams() == 0) {
    withDefaults.addInt(channels, VListener::keyMaxInputChannels);
  }
  if (!withDefaults.contains(VListener::keyPortNumber) && listener.portNumber() == 0) {
    withDefaults.addInt(port, VListener::keyPortNumber);
  }
  return listener.setSettings(&withDefaults);
}

}  // namespace

VHTTP::VHTTP()
    : VModule("HTTP"),
      idleTimeOut_(VHTTPInput::kDefaultIdleTimeOut),
      requestTimeOut_(VHTTPInput::kDefaultReadTimeOut),
      streamTimeLimit_(VHTTPInput::kDefaultStreamTimeLimit) {
  adminListener_ =
      std::make_unique<VListener>(this, 0, [] { return std::make_unique<VHTTPAdminInput>(); });
  userListener_ =
      std::make_unique<VListener>(this, 0, [] { return std::make_unique<VHTTPUserInput>(); });
  // The same pages over HTTPS: the sessions are the same, TLS starts before the request.
  adminTLSListener_ =
      std::make_unique<VListener>(this, 0, [] { return std::make_unique<VHTTPAdminInput>(); });
  adminTLSListener_->dispatcher().setImplicitTLS(true);
  userTLSListener_ =
      std::make_unique<VListener>(this, 0, [] { return std::make_unique<VHTTPUserInput>(); });
  userTLSListener_->dispatcher().setImplicitTLS(true);
  acmeListener_ =
      std::make_unique<VListener>(this, 0, [] { return std::make_unique<VHTTPChallengeInput>(); });
  // Set before any acceptor runs; the switch it reads may change later.
  for (VListener* admin : {adminListener_.get(), adminTLSListener_.get()}) {
    admin->setExemptCheck([this](const VIPAddress& address) {
      return !limitLoopback_.load() && IsExemptFromAddressLimit(address);
    });
  }
  AddAccessModule(this);
  log(kLogLowLevel, "HTTP installed");
}

VHTTP::~VHTTP() {
  close();
}

void VHTTP::close() {
  RemoveAccessModule(this);
  // The sessions log through this module and call the page producers: they end first.
  for (const std::unique_ptr<VListener>* listener :
       {&acmeListener_, &userTLSListener_, &adminTLSListener_, &userListener_, &adminListener_}) {
    if (*listener) {
      (*listener)->close();
    }
  }
  VModule::close();
}

void VHTTP::countOpenSessions(VMetrics::Gauges& gauges) {
  gauges.openSessions[static_cast<int>(VMetricProtocol::kHTTP)] =
      adminListener().dispatcher().busyCount() + userListener().dispatcher().busyCount() +
      adminTLSListener().dispatcher().busyCount() + userTLSListener().dispatcher().busyCount() +
      acmeListener().dispatcher().busyCount();
}

bool VHTTP::setSettings(const VSettings* settings) {
  if (!VModule::setSettings(settings)) {
    return false;
  }
  bool requireTLS = false;
  bool limitLoopback = false;
  bool userWithoutTLS = false;
  std::int32_t idle = VHTTPInput::kDefaultIdleTimeOut;
  std::int32_t request = VHTTPInput::kDefaultReadTimeOut;
  std::int32_t streamLimit = VHTTPInput::kDefaultStreamTimeLimit;
  if (settings != nullptr && (!settings->getBoolean(requireTLS, keyRequireTLSForLogin) ||
                              !settings->getBoolean(limitLoopback, keyLimitLoopback) ||
                              !settings->getBoolean(userWithoutTLS, keyAllowUserLoginWithoutTLS) ||
                              !settings->getTimeDelta(idle, ruleIdleTimeOut) ||
                              !settings->getTimeDelta(request, ruleRequestTimeOut) ||
                              !settings->getTimeDelta(streamLimit, ruleStreamTimeLimit))) {
    return false;
  }
  requireTLSForLogin_ = requireTLS;
  limitLoopback_ = limitLoopback;
  allowUserLoginWithoutTLS_ = userWithoutTLS;
  idleTimeOut_ = idle;
  requestTimeOut_ = request;
  streamTimeLimit_ = streamLimit;
  VHTTPInput::SetIdleTimeOut(idle);
  VHTTPInput::SetReadTimeOut(request);
  VHTTPInput::SetStreamTimeLimit(streamLimit);
  const bool admin = ApplyListenerSettings(*adminListener_, settings, keyAdminListener, kAdminPort,
                                           kAdminChannels, kAdminChannelsPerAddress);
  const bool user =
      ApplyListenerSettings(*userListener_, settings, keyUserListener, kUserPort, kUserChannels);
  const bool adminTLS =
      ApplyListenerSettings(*adminTLSListener_, settings, keyAdminTLSListener, kAdminTLSPort,
                            kAdminChannels, kAdminChannelsPerAddress);
  const bool userTLS = ApplyListenerSettings(*userTLSListener_, settings, keyUserTLSListener,
                                             kUserTLSPort, kUserChannels);
  // Port 80 is opened only when asked for: most servers have a web server there already.
  const VSettings* acmeSettings = nullptr;
  const bool acme = settings != nullptr && settings->getSubOptions(acmeSettings, keyACMEListener) &&
                            acmeSettings != nullptr
                        ? ApplyListenerSettings(*acmeListener_, settings, keyACMEListener,
                                                kACMEPort, kACMEChannels)
                        : acmeListener_->setSettings(kACMEPort, 0);
  return admin && user && adminTLS && userTLS && acme;
}

std::optional<VSettings> VHTTP::getSettings() const {
  std::optional<VSettings> settings = VModule::getSettings();
  if (settings) {
    settings->addSubOptions(adminListener_->getSettings(), keyAdminListener);
    settings->addSubOptions(userListener_->getSettings(), keyUserListener);
    settings->addSubOptions(adminTLSListener_->getSettings(), keyAdminTLSListener);
    settings->addSubOptions(userTLSListener_->getSettings(), keyUserTLSListener);
    if (acmeListener_->maxStreams() != 0) {
      settings->addSubOptions(acmeListener_->getSettings(), keyACMEListener);
    }
    settings->addBoolean(requireTLSForLogin_.load(), keyRequireTLSForLogin);
    settings->addTimeDelta(idleTimeOut_.load(), keyIdleTimeOut);
    settings->addTimeDelta(requestTimeOut_.load(), keyRequestTimeOut);
    settings->addTimeDelta(streamTimeLimit_.load(), keyStreamTimeLimit);
    if (limitLoopback_.load()) {
      settings->addBoolean(true, keyLimitLoopback);
    }
    if (allowUserLoginWithoutTLS_.load()) {
      settings->addBoolean(true, keyAllowUserLoginWithoutTLS);
    }
  }
  return settings;
}

bool VHTTP::webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) {
  const bool admin = WebListenerControls(*adminListener_, hasParameters, stream, page,
                                         "HTTPAdminPort", 'N', "HTTPAdminChannels", 'L');
  const bool user = WebListenerControls(*userListener_, hasParameters, stream, page, "HTTPUserPort",
                                        'U', "HTTPUserChannels", 'R');
  const bool log = WebModuleLogSettings(*this, hasParameters, stream, page, "HTTPLog", 'H');
  return admin && user && log;
}

#include "web/VHTTP.h"

#include "web/VHTTPAdminInput.h"
#include "web/VHTTPUserInput.h"

namespace {

// A listener's dictionary from the settings, or its defaults when there is none. A dictionary
// that only moves the port must not leave a new listener closed.
bool ApplyListenerSettings(VListener& listener, const VSettings* settings, const char* key,
                           std::uint16_t port, std::uint16_t channels) {
  const VSettings* listenerSettings = nullptr;
  if (settings != nullptr && !settings->getSubOptions(listenerSettings, key)) {
    return false;
  }
  if (listenerSettings == nullptr) {
    return listener.setSettings(port, channels);
  }
  VSettings withDefaults = *listenerSettings;
  if (!withDefaults.contains(VListener::keyMaxInputChannels) && listener.maxStreams() == 0) {
    withDefaults.addInt(channels, VListener::keyMaxInputChannels);
  }
  if (!withDefaults.contains(VListener::keyPortNumber) && listener.portNumber() == 0) {
    withDefaults.addInt(port, VListener::keyPortNumber);
  }
  return listener.setSettings(&withDefaults);
}

}  // namespace

VHTTP::VHTTP() : VModule("HTTP") {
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
       {&userTLSListener_, &adminTLSListener_, &userListener_, &adminListener_}) {
    if (*listener) {
      (*listener)->close();
    }
  }
  VModule::close();
}

bool VHTTP::setSettings(const VSettings* settings) {
  if (!VModule::setSettings(settings)) {
    return false;
  }
  const bool admin = ApplyListenerSettings(*adminListener_, settings, keyAdminListener, kAdminPort,
                                           kAdminChannels);
  const bool user =
      ApplyListenerSettings(*userListener_, settings, keyUserListener, kUserPort, kUserChannels);
  const bool adminTLS = ApplyListenerSettings(*adminTLSListener_, settings, keyAdminTLSListener,
                                              kAdminTLSPort, kAdminChannels);
  const bool userTLS = ApplyListenerSettings(*userTLSListener_, settings, keyUserTLSListener,
                                             kUserTLSPort, kUserChannels);
  return admin && user && adminTLS && userTLS;
}

std::optional<VSettings> VHTTP::getSettings() const {
  std::optional<VSettings> settings = VModule::getSettings();
  if (settings) {
    settings->addSubOptions(adminListener_->getSettings(), keyAdminListener);
    settings->addSubOptions(userListener_->getSettings(), keyUserListener);
    settings->addSubOptions(adminTLSListener_->getSettings(), keyAdminTLSListener);
    settings->addSubOptions(userTLSListener_->getSettings(), keyUserTLSListener);
  }
  return settings;
}

bool VHTTP::webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) {
  const bool admin = adminListener_->webSettings(hasParameters, stream, page, "HTTPAdminPort", 'N',
                                                 "HTTPAdminChannels", 'L');
  const bool user = userListener_->webSettings(hasParameters, stream, page, "HTTPUserPort", 'U',
                                               "HTTPUserChannels", 'R');
  const bool log = webLogSettings(hasParameters, stream, page, "HTTPLog", 'H');
  return admin && user && log;
}

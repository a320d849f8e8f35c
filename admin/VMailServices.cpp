/*
 * Works out the port of each SMTP submission, IMAP and POP listener in the table, from either the
 * running modules' settings or the settings files in a directory. MailServicesFromSettings walks
 * the table in order and gives one entry per row. The port is 0 when the module's settings are
 * missing or the listener is off. The two public functions differ only in where settingsOf finds a
 * module's settings.
 */
#include "admin/VMailServices.h"

#include <cstdint>

#include "access/VAccessModule.h"
#include "access/VIMAP.h"
#include "access/VPOP.h"
#include "core/VFiles.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "net/VListener.h"
#include "smtp/VSMTP.h"

namespace {

// One row per DNS service name: where its listener's settings are kept, and the defaults
// ListenerPort starts from.
struct VServiceListener {
  const char* service;
  const char* module;
  const char* key;  // the listener's dictionary in the module's settings
  std::uint16_t port;
  std::uint16_t alternatePort;  // when the process may not use system ports
  std::int32_t defaultChannels;
};

// IMAP and POP share key names but read them from their own module's settings.
constexpr VServiceListener kServiceListeners[] = {
    {"_submission._tcp", "SMTP", VSMTP::keySubmissionListener, VSMTP::kSubmissionPort,
     VSMTP::kAlternateSubmissionPort, VSMTP::kDefaultChannels},
    {"_submissions._tcp", "SMTP", VSMTP::keySubmissionsListener, VSMTP::kSubmissionsPort,
     VSMTP::kAlternateSubmissionsPort, VSMTP::kDefaultChannels},
    {"_imap._tcp", "IMAP", VAccessModule::keyListener, VIMAP::kPortNumber,
     VIMAP::kAlternatePortNumber, VAccessModule::kDefaultChannels},
    {"_imaps._tcp", "IMAP", VAccessModule::keyTLSListener, VIMAP::kTLSPortNumber,
     VIMAP::kAlternateTLSPortNumber, VAccessModule::kDefaultChannels},
    {"_pop3._tcp", "POP", VAccessModule::keyListener, VPOP::kPortNumber, VPOP::kAlternatePortNumber,
     VAccessModule::kDefaultChannels},
    {"_pop3s._tcp", "POP", VAccessModule::keyTLSListener, VPOP::kTLSPortNumber,
     VPOP::kAlternateTLSPortNumber, VAccessModule::kDefaultChannels},
};

// The port the listener is open on, 0 when it is off or its settings cannot be read.
std::uint16_t ListenerPort(const VSettings& settings, const VServiceListener& listener,
                           bool systemPorts) {
  // Starts from the defaults. The IMAP row, for a process that may not use system ports, starts
  // from VIMAP::kAlternatePortNumber.
  std::int32_t port = systemPorts ? listener.port : listener.alternatePort;
  std::int32_t channels = listener.defaultChannels;
  const VSettings* dictionary = nullptr;
  // When dictionary stays null, the defaults above are kept; a value that cannot be read counts as
  // off.
  if (!settings.getSubOptions(dictionary, listener.key)) {
    return 0;
  }
  if (dictionary != nullptr && (!dictionary->getInt(port, VListener::rulePortNumber) ||
                                !dictionary->getInt(channels, VListener::ruleMaxInputChannels))) {
    return 0;
  }
  // A listener with no input channels counts as off, whatever its port.
  return channels > 0 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

std::vector<VMailService> MailServicesFromSettings(
    const std::function<std::optional<VSettings>(std::string_view module)>& settingsOf,
    bool systemPorts) {
  std::vector<VMailService> services;
  for (const VServiceListener& listener : kServiceListeners) {
    const std::optional<VSettings> settings = settingsOf(listener.module);
    // Settings that cannot be had give port 0, and the service still gets its entry.
    const std::uint16_t port = settings ? ListenerPort(*settings, listener, systemPorts) : 0;
    services.push_back({listener.service, port});
  }
  return services;
}

std::vector<VMailService> LiveMailServices() {
  return MailServicesFromSettings(
      [](std::string_view name) -> std::optional<VSettings> {
        const VModule* module = VModule::Find(name);
        // A module that is not found gives nullopt, so its services report port 0.
        return module != nullptr ? module->getSettings() : std::nullopt;
      },
      CanUseSystemPorts());
}

std::vector<VMailService> StoredMailServices(const std::string& settingsDirectory) {
  return MailServicesFromSettings(
      [&settingsDirectory](std::string_view name) -> std::optional<VSettings> {
        const std::string path =
            JoinPath(settingsDirectory, std::string(name) + "." + settingsExtension);
        // A missing file means the module runs on its defaults, while a file that fails to load
        // gives nullopt and port 0.
        if (!FileExists(path)) {
          return VSettings();  // the module's defaults
        }
        VResult<VSettings> stored = LoadSettingsFile(path);
        return stored.ok() ? std::optional<VSettings>(std::move(stored.value())) : std::nullopt;
      },
      CanUseSystemPorts());
}

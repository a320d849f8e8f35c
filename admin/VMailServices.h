#pragma once
// Where the server offers the services of RFC 6186 and RFC 8314 (submission, IMAP and POP3,
// plain and with implicit TLS), read from the listeners' settings of the modules "SMTP",
// "IMAP" and "POP" with the defaults those modules apply: a listener without a dictionary, or
// without "MaxInputChannels", is open on its module's default port; one with
// "MaxInputChannels" = 0 is off. Used for the SRV records of VDNSRecords.h.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VSettings.h"
#include "dns/VDNSRecords.h"

// `settingsOf(module)`: the module's settings (an empty dictionary when it has none, so that
// its defaults apply), or none when the server has no such module (its services are off).
// `systemPorts`: whether the defaults are the standard ports (else the 8xxx ones).
std::vector<VMailService> MailServicesFromSettings(
    const std::function<std::optional<VSettings>(std::string_view module)>& settingsOf,
    bool systemPorts);

// From the running modules (the server).
std::vector<VMailService> LiveMailServices();
// From the modules' settings files in `settingsDirectory` (zelmora-admin without a server).
std::vector<VMailService> StoredMailServices(const std::string& settingsDirectory);

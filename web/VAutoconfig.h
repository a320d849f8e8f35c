#pragma once
// Client autoconfiguration: what a mail program needs to set up an account from the address
// alone, in the three forms the programs ask for:
//   - the Mozilla autoconfig file (Thunderbird, K-9 / Thunderbird for Android),
//   - the Outlook autodiscover answer (the "POX" schema of 2006),
//   - an Apple configuration profile (Apple Mail on macOS and iOS; unsigned).
// Each names this server's host, the IMAP, POP3 and submission services that are on with
// their ports and TLS, and the address itself as the login name (the server takes
// "name@domain" logins). Pure text work; the user port serves them (VHTTPUserInput).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/VDNSRecords.h"

struct VClientSetup {
  std::string address;   // "ann@example.org"; empty: the programs' placeholder is used
  std::string domain;    // of the address, or the server's main domain
  std::string hostName;  // where the services are
  std::vector<VMailService> services;  // the listeners that are on (port 0: off)
};

// The Mozilla autoconfig file (config-v1.1.xml).
std::string MozillaAutoconfig(const VClientSetup& setup);
// The answer to an Outlook autodiscover request.
std::string OutlookAutodiscover(const VClientSetup& setup);
// An Apple configuration profile (.mobileconfig) for the address; `uuids` gives the two
// payload UUIDs (the profile's and the account's), fresh for every profile.
std::string AppleMailProfile(const VClientSetup& setup, const std::string& profileUUID,
                             const std::string& accountUUID);

// The <EMailAddress> of an autodiscover request body; none when there is none or it is not
// an address.
std::optional<std::string> AutodiscoverRequestAddress(std::string_view body);
// Whether `address` may be named in the files: local@domain with no markup, blank or control
// character, at most 254 characters.
bool IsSetupAddress(std::string_view address);

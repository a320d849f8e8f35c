#pragma once
// What the ACME client asks of the rest of the server, installed by main.cpp: acme/ sits
// below the layers that know the names to certify, where certificates are served from, and
// how DNS records are changed. A hook left empty means the service is not there (no DNS
// updates: DNS-01 is refused with a log line).

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/VStatus.h"
#include "net/VDANEKeys.h"

struct VACMEHooks {
  // The names one certificate is to hold; the first is the certificate's name.
  std::function<std::vector<std::string>()> namesToCertify;
  // Serves a new certificate (PEM chain, end-entity first) and its key (PEM) from now on.
  std::function<VStatus(const std::string& name, const std::string& chainPEM,
                        const std::string& keyPEM)>
      installCertificate;
  // Publishes / withdraws the TXT record `value` at `recordName` ("_acme-challenge.<name>").
  std::function<VStatus(const std::string& recordName, const std::string& value)> setTXT;
  std::function<VStatus(const std::string& recordName, const std::string& value)> deleteTXT;
  // The TLSA records published at a name ("_25._tcp.<MailHostName>"): while there are some, a
  // renewal keeps the key until the next key's record has been published long enough.
  std::function<VResult<VPublishedTLSA>(const std::string& name)> lookUpTLSA;
  // Told when the next renewal check of the certificate `name` is due (for the pages).
  std::function<void(const std::string& name, std::time_t when)> setNextRenewal;
};

// The time as the ACME client sees it, and its waits: a test replaces both.
class VACMEClock {
 public:
  virtual ~VACMEClock() = default;
  virtual std::time_t now() { return std::time(nullptr); }
  // Waits `seconds`; false when the wait was cut short because the client is stopping.
  virtual bool sleep(int seconds) = 0;
};

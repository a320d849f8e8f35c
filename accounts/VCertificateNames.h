#pragma once
// The host names the server should hold certificates for: MailHostName, which mail programs
// and servers connect to, and for each domain whose "CertificateNames" is YES the names its
// mail programs and peers look up by the domain alone: autoconfig.DOMAIN and
// autodiscover.DOMAIN (client set-up, aliases of MailHostName) and mta-sts.DOMAIN (the MTA-STS
// policy host). The ACME client and the certificate set read them. Any thread.

#include <string>
#include <string_view>
#include <vector>

// The labels put in front of a domain that asks for certificate names.
inline constexpr const char* kCertificateNamePrefixes[] = {"autoconfig", "autodiscover", "mta-sts"};

// One domain as CertificateNamesFor needs it.
struct VCertificateDomain {
  std::string name;               // the mail domain (the main domain's is ServerDomainName)
  bool certificateNames = false;  // its "CertificateNames"
};

// `mailHostName` first, then each asking domain's names in table order; lower case, each name
// once, empty names left out. Pure.
std::vector<std::string> CertificateNamesFor(std::string_view mailHostName,
                                             const std::vector<VCertificateDomain>& domains);

// CertificateNamesFor over MailHostName() and the domains as they stand.
std::vector<std::string> CertificateNames();

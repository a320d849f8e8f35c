#pragma once
// The deliverability check ("doctor"): whether the DNS, the certificate and the reputation of
// this server let other servers accept its mail. Each check gives ok, warn or fail and one line
// saying what is wrong and how to fix it, e.g.
//   fail  PTR  203.0.113.5 has no PTR record: ask your hosting provider to set it to
//   mail.example.org
// The judging here is pure: every question goes through a VDoctorWorld, which the server answers
// through its resolver (VDoctorLive.cpp) and the unit tests from a table of fake DNS worlds.
// Server checks (the host name's addresses, forward-confirmed reverse DNS, TLSA, certificate,
// block lists, outbound port 25) run once; domain checks (MX, SPF, DKIM, DMARC, MTA-STS,
// TLS-RPT) once per domain.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VStatus.h"
#include "dns/VDNSRecords.h"
#include "health/VDoctorBlocklists.h"
#include "mailauth/VSPF.h"
#include "net/VDANEKeys.h"
#include "net/VTLSCertificates.h"

enum class VDoctorStatus { kOK, kWarn, kFail };

// "ok", "warn", "fail".
std::string_view DoctorStatusName(VDoctorStatus status);

struct VDoctorLine {
  VDoctorStatus status = VDoctorStatus::kOK;
  std::string check;  // "MX", "ADDRESS", "PTR", "SPF", "DKIM", "DMARC", "MTA-STS", "TLS-RPT",
                      // "TLSA", "CERT", "DNSBL", "PORT25"
  std::string text;   // what was found and, unless ok, the fix
  bool operator==(const VDoctorLine&) const = default;
};

// "fail  PTR  203.0.113.5 has no PTR record: ...": the status padded to four characters.
std::string DoctorLineText(const VDoctorLine& line);

// What the checks ask. Every answer comes in the shape of the SPF engine's lookups (texts;
// an empty list when the name exists without records of the type; VSPFCheck::kNoSuchName when
// it does not exist; any other error for a failed lookup), so the SPF check runs on the same
// answers.
class VDoctorWorld {
 public:
  virtual ~VDoctorWorld() = default;
  virtual VResult<std::vector<std::string>> ask(VSPFCheck::QueryType type,
                                                const std::string& name) = 0;
  virtual VResult<VPublishedTLSA> tlsa(const std::string& name) = 0;
  // The MTA-STS policy as a sender fetches it, compared with `expected`.
  virtual VDNSCheckResult mtaSTSPolicy(const std::string& domain, const std::string& expected) = 0;
  // A TCP connection to port 25 of `host`; closed at once.
  virtual VStatus connectPort25(const std::string& host) = 0;

  // Runs checks that do not depend on each other and gives their lines in the order of
  // `tasks`. Here one after the other; the server's world runs them at once, so that a slow
  // or silent name server costs one lookup's time-out, not one per check.
  using Task = std::function<std::vector<VDoctorLine>()>;
  virtual std::vector<VDoctorLine> runAll(const std::vector<Task>& tasks);
};

// What the server checks are about.
struct VDoctorServerFacts {
  std::string hostName;                        // MailHostName()
  std::string publicAddress;                   // "PublicAddress"; empty when unset
  std::string hostKey;                         // SPKI SHA-256 of the served key (TLSA 3 1 1)
  std::vector<VCertificateInfo> certificates;  // VTLSCertificates::Certificates()
  std::time_t now = 0;
  std::vector<VDoctorBlocklist> blocklists;  // "DoctorBlocklists"
  std::string port25Domain;                  // empty: port 25 is not tried
};

// What one domain's checks are about: its records' facts (VDomain::dnsFacts) and, when it
// publishes one, the MTA-STS policy the server makes for it.
struct VDoctorDomainFacts {
  VDomainDNSFacts dns;
  std::string mtaSTSPolicy;  // empty: none published
};

std::vector<VDoctorLine> CheckServerHealth(const VDoctorServerFacts& facts, VDoctorWorld& world);
std::vector<VDoctorLine> CheckDomainHealth(const VDoctorDomainFacts& facts, VDoctorWorld& world);

// Each check of the server (VDoctor_Server.cpp) and of a domain (VDoctor_Domain.cpp), for the
// tests that look at one.
VDoctorLine CheckHostAddress(const VDoctorServerFacts& facts, VDoctorWorld& world);
VDoctorLine CheckReverseDNS(const VDoctorServerFacts& facts, VDoctorWorld& world);
std::vector<VDoctorLine> CheckHostTLSA(const VDoctorServerFacts& facts, VDoctorWorld& world);
VDoctorLine CheckCertificate(const VDoctorServerFacts& facts);
VDoctorLine CheckBlocklist(const VIPAddress& address, const VDoctorBlocklist& list,
                           VDoctorWorld& world);
VDoctorLine CheckPort25(const std::string& domain, VDoctorWorld& world);
VDoctorLine CheckMX(const VDomainDNSFacts& facts, VDoctorWorld& world);
VDoctorLine CheckSPF(const VDomainDNSFacts& facts, VDoctorWorld& world);
std::vector<VDoctorLine> CheckDKIM(const VDomainDNSFacts& facts, VDoctorWorld& world);
VDoctorLine CheckDMARC(const VDomainDNSFacts& facts, VDoctorWorld& world);

// Whether `hostName` equals `name`, letter case and a final dot aside.
bool SameHostName(std::string_view hostName, std::string_view name);
// Whether a certificate name ("mail.example.org", "*.example.org") covers `hostName`.
bool CertificateNameCovers(std::string_view certificateName, std::string_view hostName);

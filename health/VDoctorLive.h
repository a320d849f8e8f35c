#pragma once
// The doctor as the server (and zelmora-admin on the files) runs it: the questions answered
// through the running resolver (VDNR, VDNSQuestions), the MTA-STS policy fetched as dns-check
// fetches it, port 25 tried with a TCP connection, and the facts read from the running
// settings, certificates and domains. Blocks its caller for the lookups' time; run it on a
// thread of its own or the control socket's, never a session's.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "health/VDoctor.h"
#include "health/VDoctorReport.h"

class VDoctorLiveWorld : public VDoctorWorld {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{10};

  VResult<std::vector<std::string>> ask(VSPFCheck::QueryType type,
                                        const std::string& name) override;
  VResult<VPublishedTLSA> tlsa(const std::string& name) override;
  VDNSCheckResult mtaSTSPolicy(const std::string& domain, const std::string& expected) override;
  // Each address of `host` (A, then AAAA) in turn until one accepts, within kConnectTimeout
  // each; the connection is closed at once, before the greeting.
  VStatus connectPort25(const std::string& host) override;
  // Each task on a thread of its own, at most kParallelTasks at a time.
  std::vector<VDoctorLine> runAll(const std::vector<Task>& tasks) override;

  static constexpr std::size_t kParallelTasks = 16;
};

// The server's facts now: MailHostName, PublicAddress, the served key (MailHostKeys), the
// block lists and port 25 domain of the settings, and `certificates`.
VDoctorServerFacts CurrentServerFacts(std::vector<VCertificateInfo> certificates, std::time_t now);

// The facts of `domainName` ("" or "*": every domain, the main one first); an error for a
// domain that is not ours.
VResult<std::vector<VDoctorDomainFacts>> DomainsToCheck(std::string_view domainName);

// The server's checks, then each domain's.
VDoctorReport RunDoctor(const VDoctorServerFacts& server,
                        const std::vector<VDoctorDomainFacts>& domains, VDoctorWorld& world);

// "VAdminCommand (Doctor)": the deliverability checks, on the files with a resolver of the
// tool's own, or in the running server through the control socket.

#include "admin/VAdminCommand.h"

#include <ctime>
#include <ostream>

#include "dns/VDNR.h"
#include "health/VDoctorLive.h"
#include "health/VDoctorRunner.h"
#include "health/VDoctorSettings.h"
#include "net/VTLSContext.h"

int VAdminCommand::runDoctor(const std::vector<std::string>& args) {
  std::string domainName;
  std::string port25Domain;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port25" && i + 1 < args.size()) {
      port25Domain = args[++i];
    } else if (domainName.empty() && !args[i].starts_with("-")) {
      domainName = args[i];
    } else {
      return refuseCommandLine("doctor takes [DOMAIN] [--port25 DOMAIN]");
    }
  }
  useStoredSettings();
  if (!live_ && mainSettings_) {
    // The block lists and the trust of the MTA-STS fetch as the server would read them.
    (void)VDoctorSettings::setSettings(*mainSettings_);
    (void)VTLSContext::SetSettings(*mainSettings_);
  }
  const VResult<std::vector<VDoctorDomainFacts>> domains = DomainsToCheck(domainName);
  if (!domains.ok()) {
    return fail(domains.status().text());
  }
  const bool ownResolver = startOwnResolver();
  if (!VDNR::isRunning()) {
    return fail("the DNS resolver is not running");
  }
  VDoctorServerFacts server = CurrentServerFacts(servedCertificates(), std::time(nullptr));
  if (!port25Domain.empty()) {
    server.port25Domain = port25Domain;
  }
  VDoctorLiveWorld world;
  const VDoctorReport report = RunDoctor(server, domains.value(), world);
  if (ownResolver) {
    VDNR::close();
  }
  // What the start page shows is the server's view of every domain.
  if (live_ && domainName.empty()) {
    VDoctorRunner::Keep(report);
  }
  out_ << report.text();
  if (report.anyFailed()) {
    err_ << "zelmora-admin: " << report.count(VDoctorStatus::kFail)
         << " check(s) failed: mail from this server may be refused or taken for spam\n";
    return kFailed;
  }
  return kOK;
}

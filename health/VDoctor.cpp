// The doctor's line format, the name comparisons its checks share, and the order of the checks.

#include "health/VDoctor.h"

#include "core/VUtilities_Text.h"

std::string_view DoctorStatusName(VDoctorStatus status) {
  switch (status) {
    case VDoctorStatus::kOK:
      return "ok";
    case VDoctorStatus::kWarn:
      return "warn";
    case VDoctorStatus::kFail:
      break;
  }
  return "fail";
}

std::string DoctorLineText(const VDoctorLine& line) {
  std::string status(DoctorStatusName(line.status));
  status.resize(4, ' ');
  return status + "  " + line.check + "  " + line.text;
}

bool SameHostName(std::string_view hostName, std::string_view name) {
  if (hostName.ends_with('.')) {
    hostName.remove_suffix(1);
  }
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  return !name.empty() && LowerCased(hostName) == LowerCased(name);
}

bool CertificateNameCovers(std::string_view certificateName, std::string_view hostName) {
  if (SameHostName(certificateName, hostName)) {
    return true;
  }
  // A wildcard covers one label (RFC 6125 6.4.3): "*.example.org" names mail.example.org only.
  if (!certificateName.starts_with("*.")) {
    return false;
  }
  const std::size_t dot = hostName.find('.');
  return dot != std::string_view::npos && dot > 0 &&
         SameHostName(certificateName.substr(2), hostName.substr(dot + 1));
}

std::vector<VDoctorLine> VDoctorWorld::runAll(const std::vector<Task>& tasks) {
  std::vector<VDoctorLine> lines;
  for (const Task& task : tasks) {
    for (VDoctorLine& line : task()) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::vector<VDoctorLine> CheckServerHealth(const VDoctorServerFacts& facts, VDoctorWorld& world) {
  using Lines = std::vector<VDoctorLine>;
  std::vector<VDoctorWorld::Task> tasks;
  tasks.push_back([&] { return Lines{CheckHostAddress(facts, world)}; });
  const std::optional<VIPAddress> address = VIPAddress::Parse(facts.publicAddress);
  // Without the public address there is nothing to ask the reverse zone and the lists about;
  // the address line says so.
  if (address) {
    tasks.push_back([&] { return Lines{CheckReverseDNS(facts, world)}; });
  }
  tasks.push_back([&] { return CheckHostTLSA(facts, world); });
  tasks.push_back([&] { return Lines{CheckCertificate(facts)}; });
  if (address) {
    for (const VDoctorBlocklist& list : facts.blocklists) {
      tasks.push_back([&] { return Lines{CheckBlocklist(*address, list, world)}; });
    }
  }
  if (!facts.port25Domain.empty()) {
    tasks.push_back([&] { return Lines{CheckPort25(facts.port25Domain, world)}; });
  }
  return world.runAll(tasks);
}

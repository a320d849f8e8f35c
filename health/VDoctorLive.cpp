#include "health/VDoctorLive.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "accounts/VDomain.h"
#include "core/VGeneralSettings.h"
#include "core/VMailHostName.h"
#include "dns/VDNR.h"
#include "health/VDoctorSettings.h"
#include "mailauth/VDNSQuestions.h"
#include "net/VSocket.h"
#include "net/VSocketAddress.h"

namespace {

constexpr std::size_t kPort25AddressesMax = 4;
constexpr std::uint16_t kSMTPPort = 25;

VStatus ConnectOnce(const VIPAddress& address, std::chrono::milliseconds timeout) {
  const VSocketAddress to = VSocketAddress::From(address, kSMTPPort);
  VSocket socket(::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.isOpen()) {
    return VStatus::Error(std::string("no socket: ") + std::strerror(errno));
  }
  if (::connect(socket.get(), to.get(), to.length) == 0) {
    return VStatus::OK();
  }
  if (errno != EINPROGRESS) {
    return VStatus::Error(std::strerror(errno));
  }
  pollfd entry{socket.get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    return VStatus::Error("no answer within " +
                          std::to_string(VDoctorLiveWorld::kConnectTimeout.count()) + " seconds");
  }
  int error = 0;
  socklen_t length = sizeof(error);
  if (ready < 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return VStatus::Error(std::strerror(errno));
  }
  return error == 0 ? VStatus::OK() : VStatus::Error(std::strerror(error));
}

}  // namespace

VResult<std::vector<std::string>> VDoctorLiveWorld::ask(VSPFCheck::QueryType type,
                                                        const std::string& name) {
  return VDNSQuestions::Ask(type, name);
}

VResult<VPublishedTLSA> VDoctorLiveWorld::tlsa(const std::string& name) {
  return VDNR::searchTLSARecords(name);
}

VDNSCheckResult VDoctorLiveWorld::mtaSTSPolicy(const std::string& domain,
                                               const std::string& expected) {
  return CheckMTASTSPolicy(domain, expected);
}

VStatus VDoctorLiveWorld::connectPort25(const std::string& host) {
  const VResult<std::vector<VIPAddress>> addresses =
      VDNR::searchIPAddresses(host, kPort25AddressesMax, true);
  if (!addresses.ok()) {
    return addresses.status();
  }
  VStatus last = VStatus::Error("no address");
  for (const VIPAddress& address : addresses.value()) {
    last = ConnectOnce(address, kConnectTimeout);
    if (last.ok()) {
      return last;
    }
    last = VStatus::Error(address.text() + ": " + last.text());
  }
  return last;
}

std::vector<VDoctorLine> VDoctorLiveWorld::runAll(const std::vector<Task>& tasks) {
  std::vector<VDoctorLine> lines;
  for (std::size_t start = 0; start < tasks.size(); start += kParallelTasks) {
    const std::size_t end = std::min(tasks.size(), start + kParallelTasks);
    std::vector<std::future<std::vector<VDoctorLine>>> running;
    for (std::size_t i = start; i < end; ++i) {
      try {
        running.push_back(std::async(std::launch::async, tasks[i]));
      } catch (const std::system_error&) {
        // No thread to be had: this one runs when its lines are taken.
        running.push_back(std::async(std::launch::deferred, tasks[i]));
      }
    }
    for (std::future<std::vector<VDoctorLine>>& task : running) {
      for (VDoctorLine& line : task.get()) {
        lines.push_back(std::move(line));
      }
    }
  }
  return lines;
}

VDoctorServerFacts CurrentServerFacts(std::vector<VCertificateInfo> certificates, std::time_t now) {
  VDoctorServerFacts facts;
  facts.hostName = MailHostName();
  facts.publicAddress = VGeneralSettings::publicAddress();
  facts.hostKey = MailHostKeys().current;
  facts.certificates = std::move(certificates);
  facts.now = now;
  facts.blocklists = VDoctorSettings::Blocklists();
  facts.port25Domain = VDoctorSettings::Port25Domain();
  return facts;
}

VResult<std::vector<VDoctorDomainFacts>> DomainsToCheck(std::string_view domainName) {
  std::vector<std::shared_ptr<VDomain>> domains;
  if (domainName.empty() || domainName == "*") {
    domains.push_back(VDomain::MainDomain());
    std::int32_t total = 0;
    for (const std::string& name : VDomain::ListDomains({}, total)) {
      domains.push_back(VDomain::FindDomain(name));
    }
  } else {
    domains.push_back(VDomain::FindDomain(domainName));
    if (domains.back() == nullptr) {
      return VStatus::Error("unknown domain: " + std::string(domainName));
    }
  }
  std::vector<VDoctorDomainFacts> facts;
  for (const std::shared_ptr<VDomain>& domain : domains) {
    if (domain != nullptr) {
      facts.push_back({domain->dnsFacts(), domain->mtaSTSPolicy().value_or("")});
    }
  }
  return facts;
}

VDoctorReport RunDoctor(const VDoctorServerFacts& server,
                        const std::vector<VDoctorDomainFacts>& domains, VDoctorWorld& world) {
  std::vector<VDoctorWorld::Task> tasks;
  tasks.push_back([&] { return CheckServerHealth(server, world); });
  for (const VDoctorDomainFacts& domain : domains) {
    tasks.push_back([&] { return CheckDomainHealth(domain, world); });
  }
  VDoctorReport report;
  report.when = server.now;
  report.lines = world.runAll(tasks);
  return report;
}

// "VDNSPublisher": the publication of a domain's records at its update server, and the thread
// whose rounds keep them current.

#include "accounts/VDNSPublisher.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "accounts/VDKIMRotation.h"
#include "accounts/VDomain.h"
#include "core/VLog.h"
#include "dns/VDNSUpdate.h"
#include "dns/VDNSUpdateMessage.h"

namespace {

struct PublisherState {
  std::mutex mutex;  // a leaf: guards the members below
  std::condition_variable wake;
  bool stop = false;
  bool woken = false;
  std::thread thread;
  std::map<std::string, VDNSPublisher::Result> results;  // by the domain's DNS name
};

PublisherState& State() {
  static PublisherState* theState = new PublisherState();  // never destroyed: used at exit
  return *theState;
}

std::int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "DNS update of ZONE at SERVER: REASON" told for one name: the reason alone.
std::string Reason(const std::string& text) {
  constexpr std::string_view kPrefix = "DNS update of ";
  const std::size_t colon = text.find(": ");
  return text.starts_with(kPrefix) && colon != std::string::npos ? text.substr(colon + 2) : text;
}

// Replaces (or deletes) one set and reads it back; the line for the operator, or the failure.
VResult<std::string> Change(const VDomain& domain, const VDNSUpdateSettings& settings,
                            const VDNSRRset& set) {
  std::vector<VDNSUpdateChange> changes;
  changes.push_back({VDNSUpdateChange::Kind::kDeleteRRset, set.name, set.type, 0, {}});
  for (const std::string& data : set.data) {
    changes.push_back(
        {VDNSUpdateChange::Kind::kAdd, set.name, set.type, kDNSRecordTTL, std::string(data)});
  }
  if (const VStatus applied = VDNSUpdate::Apply(settings, changes); !applied.ok()) {
    const std::string line = "dns: update of " + set.name + " refused: " + Reason(applied.text());
    domain.log(kLogFailures, "%s", line);
    return VStatus::Error(line);
  }
  const VResult<std::vector<std::string>> readBack =
      VDNSUpdate::ReadRecords(settings, set.name, set.type);
  std::vector<VDNSPublishAction> check = PlanDNSPublication({set}, {readBack});
  if (check.front() != VDNSPublishAction::kKeep) {
    const std::string line = "dns: " + set.name + " " + set.shown + " not confirmed: " +
                             (readBack.ok() ? std::string("the server answers other records")
                                            : readBack.status().text());
    domain.log(kLogFailures, "%s", line);
    return VStatus::Error(line);
  }
  const std::string line = "dns: " + std::string(set.data.empty() ? "withdrew " : "published ") +
                           set.name + " " + set.shown;
  domain.log(kLogMajor, "%s", line);
  return line;
}

}  // namespace

VResult<std::string> VDNSPublisher::PublishDomain(const VDomain& domain,
                                                  const VDNSPublishRequest& request) {
  const VDNSUpdateSettings settings = domain.dnsUpdateSettings();
  std::string lines;
  std::optional<std::string> failure;
  if (settings.server.empty()) {
    failure = "dns: no DNSUpdateServer is set for the domain or in the main settings";
    domain.log(kLogFailures, "%s", *failure);
  } else {
    const VDomainDNSFacts facts = domain.dnsFacts();
    const std::vector<VDNSRRset> wanted =
        WantedDNSRRsets(DomainDNSRecords(facts), facts.domain, facts.hostName, request);
    std::vector<VResult<std::vector<std::string>>> found;
    for (const VDNSRRset& set : wanted) {
      found.push_back(VDNSUpdate::ReadRecords(settings, set.name, set.type));
    }
    const std::vector<VDNSPublishAction> actions = PlanDNSPublication(wanted, found);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (actions[i] == VDNSPublishAction::kKeep) {
        lines += "dns: " + wanted[i].name + " " + wanted[i].shown +
                 (wanted[i].data.empty() ? " is gone\n" : " is current\n");
        continue;
      }
      VResult<std::string> changed = Change(domain, settings, wanted[i]);
      if (!changed.ok()) {
        failure = failure.value_or(changed.status().text());
        lines += changed.status().text() + "\n";
      } else {
        lines += changed.value() + "\n";
      }
    }
  }
  PublisherState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.results[domain.dkimDomainName()] =
        Result{SecondsNow(), !failure, failure.value_or(lines)};
  }
  if (failure) {
    return VStatus::Error(lines.empty() ? *failure : lines);
  }
  return lines;
}

std::optional<VDNSPublisher::Result> VDNSPublisher::LastResult(const VDomain& domain) {
  PublisherState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  const auto found = state.results.find(domain.dkimDomainName());
  if (found == state.results.end()) {
    return std::nullopt;
  }
  return found->second;
}

void VDNSPublisher::Round(bool withRotation) {
  for (const std::shared_ptr<VDomain>& domain : VDomain::AllDomains()) {
    const std::shared_ptr<const VDomain::Options> options = domain->options();
    if (withRotation) {
      const VResult<std::string> step = RunDKIMRotationStep(*domain, SecondsNow());
      (void)step;  // logged by the step
    }
    if (options->dnsUpdateRecords) {
      (void)PublishDomain(*domain, {});  // logged, and kept for LastResult
    }
  }
}

void VDNSPublisher::Run() {
  PublisherState& state = State();
  auto nextHourly = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.stop) {
    const bool hourly = std::chrono::steady_clock::now() >= nextHourly;
    if (hourly) {
      nextHourly = std::chrono::steady_clock::now() + std::chrono::seconds(kRoundSeconds);
    }
    state.woken = false;
    lock.unlock();
    try {
      Round(hourly);
    } catch (const std::exception& error) {
      ServerLog(kLogCrashesOnly, "dns: exception raised in the publisher's round: %s",
                std::string(error.what()));
    } catch (...) {
      ServerLog(kLogCrashesOnly, "dns: exception raised in the publisher's round");
    }
    lock.lock();
    state.wake.wait_until(lock, nextHourly, [&state] { return state.stop || state.woken; });
  }
}

void VDNSPublisher::Start() {
  PublisherState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.thread.joinable()) {
    return;
  }
  state.stop = false;
  state.thread = std::thread(&VDNSPublisher::Run);
}

void VDNSPublisher::Stop() {
  PublisherState& state = State();
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.stop = true;
    thread = std::move(state.thread);
  }
  state.wake.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
}

void VDNSPublisher::Wake() {
  PublisherState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.woken = true;
  }
  state.wake.notify_all();
}

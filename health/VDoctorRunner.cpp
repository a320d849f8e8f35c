#include "health/VDoctorRunner.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "accounts/VDomain.h"
#include "core/VFiles.h"
#include "core/VGeneralSettings.h"
#include "core/VLog.h"
#include "core/VMailHostName.h"
#include "health/VDoctorLive.h"
#include "health/VDoctorSettings.h"
#include "net/VTLSCertificates.h"

namespace {

using Clock = std::chrono::steady_clock;

struct RunnerState {
  // Taken before `mutex`, for a store from memory to the file: results kept by two threads at
  // once reach the file in the order they reached memory.
  std::mutex fileMutex;
  // Held while the runner reads the domains and settings a run is about, so that Stop() can
  // wait for that before the accounts close; taken before `mutex`.
  std::mutex factsMutex;
  std::mutex mutex;  // a leaf: guards the rest
  std::condition_variable wake;
  std::optional<VDoctorReport> latest;
  std::string filePath;
  bool stopping = false;
  std::thread thread;
};

RunnerState& TheState() {
  static RunnerState state;
  return state;
}

// What the checks are about; a run is due when it changes.
std::string Fingerprint() {
  std::string text = MailHostName() + "\n" + VGeneralSettings::publicAddress() + "\n" +
                     VDoctorSettings::Port25Domain() + "\n";
  for (const VDoctorBlocklist& list : VDoctorSettings::Blocklists()) {
    text += list.text() + ";";
  }
  std::int32_t total = 0;
  for (const std::string& domain : VDomain::ListDomains({}, total)) {
    text += "\n" + domain;
  }
  return text;
}

void Store(const VDoctorReport& report) {
  RunnerState& state = TheState();
  std::lock_guard<std::mutex> fileGuard(state.fileMutex);
  std::string path;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.latest = report;
    path = state.filePath;
  }
  if (!path.empty()) {
    const VStatus written = WriteFileAtomically(path, report.json());
    if (!written.ok()) {
      ServerLog(kLogCrashesOnly, "doctor: %s", written.text());
    }
  }
  ServerLog(report.anyFailed() ? kLogProblems : kLogLowLevel,
            "doctor: %u ok, %u warnings, %u failures", report.count(VDoctorStatus::kOK),
            report.count(VDoctorStatus::kWarn), report.count(VDoctorStatus::kFail));
}

// The first run: a day after the stored one, or soon when there is none.
Clock::time_point FirstRun(const std::optional<VDoctorReport>& stored) {
  const Clock::time_point soon = Clock::now() + VDoctorRunner::kSettleDelay;
  if (!stored) {
    return soon;
  }
  const auto age =
      std::chrono::seconds(std::max<std::time_t>(0, std::time(nullptr) - stored->when));
  return age >= VDoctorRunner::kInterval ? soon : Clock::now() + (VDoctorRunner::kInterval - age);
}

bool Stopping() {
  RunnerState& state = TheState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.stopping;
}

// What a run is about, read from the domains, the settings and the certificates.
struct Facts {
  VDoctorServerFacts server;
  std::vector<VDoctorDomainFacts> domains;
};

Facts CurrentFacts() {
  const VResult<std::vector<VDoctorDomainFacts>> domains = DomainsToCheck("");
  return {CurrentServerFacts(VTLSCertificates::Certificates(), std::time(nullptr)),
          domains.ok() ? domains.value() : std::vector<VDoctorDomainFacts>()};
}

VDoctorReport Check(const Facts& facts) {
  VDoctorLiveWorld world;
  return RunDoctor(facts.server, facts.domains, world);
}

void RunnerLoop() {
  RunnerState& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  const Clock::time_point first = FirstRun(state.latest);
  lock.unlock();
  std::optional<VDoctorSchedule> schedule;
  {
    std::lock_guard<std::mutex> factsGuard(state.factsMutex);
    if (!Stopping()) {
      schedule.emplace(first, Fingerprint());
    }
  }
  lock.lock();
  while (schedule && !state.stopping) {
    const Clock::time_point watch = Clock::now() + VDoctorRunner::kWatchInterval;
    state.wake.wait_until(lock, std::min(schedule->due(), watch),
                          [&state] { return state.stopping; });
    if (state.stopping) {
      break;
    }
    lock.unlock();
    try {
      std::optional<Facts> facts;
      {
        std::lock_guard<std::mutex> factsGuard(state.factsMutex);
        if (!Stopping() && schedule->runDue(Fingerprint(), Clock::now())) {
          facts = CurrentFacts();
        }
      }
      if (facts) {
        const VDoctorReport report = Check(*facts);
        // Stopped meanwhile, the resolver closed under the run: its lines say nothing.
        if (!Stopping()) {
          Store(report);
        }
        schedule->ran(Clock::now());
      }
    } catch (const std::exception& e) {
      ServerLog(kLogCrashesOnly, "doctor: exception raised: %s", e.what());
      schedule->ran(Clock::now());
    }
    lock.lock();
  }
}

}  // namespace

bool VDoctorSchedule::runDue(const std::string& fingerprint, Clock::time_point now) {
  if (fingerprint != seen_) {
    seen_ = fingerprint;
    due_ = now + VDoctorRunner::kSettleDelay;  // again after the last change
    return false;
  }
  return now >= due_;
}

void VDoctorSchedule::ran(Clock::time_point now) {
  due_ = now + VDoctorRunner::kInterval;
}

void VDoctorRunner::Start(std::string filePath) {
  RunnerState& state = TheState();
  std::optional<VDoctorReport> stored;
  if (const std::optional<std::string> text = ReadWholeFile(filePath)) {
    stored = VDoctorReport::FromJSON(*text);
    if (!stored) {
      ServerLog(kLogCrashesOnly, "doctor: %s is not a result file; the next run replaces it",
                filePath);
    }
  }
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.thread.joinable()) {
    return;
  }
  state.filePath = std::move(filePath);
  state.latest = std::move(stored);
  state.stopping = false;
  state.thread = std::thread(RunnerLoop);
}

void VDoctorRunner::Stop() {
  RunnerState& state = TheState();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.stopping = true;
  }
  state.wake.notify_all();
  // A reading of the domains under way ends before the caller closes them.
  std::lock_guard<std::mutex> factsGuard(state.factsMutex);
}

void VDoctorRunner::Join() {
  RunnerState& state = TheState();
  Stop();
  if (state.thread.joinable()) {
    state.thread.join();
  }
}

std::optional<VDoctorReport> VDoctorRunner::Latest() {
  RunnerState& state = TheState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.latest;
}

VDoctorReport VDoctorRunner::RunNow() {
  const VDoctorReport report = Check(CurrentFacts());
  Store(report);
  return report;
}

void VDoctorRunner::Keep(const VDoctorReport& report) {
  Store(report);
}

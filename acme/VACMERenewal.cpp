#include "acme/VACMERenewal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "acme/VACMERollover.h"
#include "acme/VACMEStore.h"
#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "net/VHTTPClient.h"

namespace {

// The renewal thread's state; `lock` (a leaf) guards every member but `worker`, which only
// the main thread touches.
struct VRenewalState {
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  bool settingsChanged = false;
  bool reinstall = false;             // the next round installs the stored certificate again
  VHTTPClient* busyClient = nullptr;  // not owned: the one a round is using now
  VACMEHooks hooks;
  std::thread worker;
};

VRenewalState& State() {
  static VRenewalState state;
  return state;
}

// Waits on the state's condition: a stop ends every wait.
class VThreadClock : public VACMEClock {
 public:
  bool sleep(int seconds) override {
    VRenewalState& state = State();
    std::unique_lock<std::mutex> guard(state.lock);
    state.wake.wait_for(guard, std::chrono::seconds(seconds), [&] { return state.stopping; });
    return !state.stopping;
  }
};

std::string ToLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool SameNames(const std::vector<std::string>& wanted, const std::vector<std::string>& held) {
  std::set<std::string> a, b;
  for (const std::string& name : wanted)
    a.insert(ToLower(name));
  for (const std::string& name : held)
    b.insert(ToLower(name));
  return a == b;
}

std::string ResolvePath(const std::string& path) {
  if (path.empty() || path.front() == '/')
    return path;
  return PathInBaseDirectory(path);
}

double RandomWindowPoint() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// What one round found and did, for the next round's timing.
struct VRoundState {
  int failures = 0;
  bool installed = false;  // the stored certificate is served
};

// One check: install, renew if due. Returns the time of the next check.
std::time_t RunRound(const VACMERenewal::Settings& settings, const VACMEHooks& hooks,
                     VRoundState& round, VACMEClock& clock) {
  const std::time_t now = clock.now();
  if (settings.directoryURL.empty() || !hooks.namesToCertify)
    return now + settings.checkInterval;
  const std::vector<std::string> names = hooks.namesToCertify();
  if (names.empty())
    return now + settings.checkInterval;
  const std::string& name = names.front();
  // The name becomes part of file names in Settings/ACME.
  if (!IsSafePathComponent(name)) {
    ServerLog(kLogFailures, "ACME: %s cannot name a certificate", name);
    return now + settings.checkInterval;
  }
  VACMEStore store(JoinPath(SettingsDirectoryName, VACMERenewal::tStoreFolderName));
  VHTTPClient http(VHTTPClientOptions{ResolvePath(settings.trustFile)});
  {
    std::lock_guard<std::mutex> guard(State().lock);
    State().busyClient = &http;
  }
  std::optional<VACMEStoredCertificate> current = store.certificate(name);
  // The mail host's TLSA records name its key: a renewal keeps it until the next key's record
  // has been published long enough.
  VRolloverPlan rollover;
  if (ToLower(name) == ToLower(MailHostName()))
    rollover = PlanRollover(store, name, current ? current->keyPEM : std::string(),
                            settings.keyType, hooks, now);
  VACMEConfig config;
  config.directoryURL = settings.directoryURL;
  config.contact = settings.contact;
  config.challenge = settings.challenge;
  config.keyType = settings.keyType;
  config.reuseKey = settings.reuseKey;
  config.orderKeyPEM = rollover.orderKeyPEM;
  VACMEClient client(std::move(config), http, hooks, store, clock);
  std::optional<VIssuedCertificate> info;
  if (current) {
    VResult<VIssuedCertificate> read = ReadCertificateInfo(current->chainPEM);
    if (read.ok() && read.value().notAfter > now)
      info = read.value();
  }
  // A stored certificate still valid is served, even for other names than wanted now: it
  // is better than none while the new one is got.
  if (info && !round.installed && hooks.installCertificate) {
    VStatus installed = hooks.installCertificate(name, current->chainPEM, current->keyPEM);
    round.installed = installed.ok();
    if (installed.ok())
      ForgetSpentNextKey(store, name, current->keyPEM);
    if (!installed.ok())
      ServerLog(kLogFailures, "ACME: stored certificate for %s not installed: %s", name,
                installed.text());
  }
  // No usable certificate, or one for other names or of another key type than asked for
  // now: due at once.
  std::time_t due = now;
  std::time_t next = now + settings.checkInterval;
  VResult<std::shared_ptr<const VKeyPair>> key =
      current ? VKeyPair::FromPEM(current->keyPEM) : VStatus::Error("no certificate");
  // A key whose TLSA record is published changes type only at the next rollover.
  const bool keyAsAsked =
      key.ok() && (key.value()->type() == settings.keyType || rollover.keepsKey);
  if (info && SameNames(names, info->names) && keyAsAsked) {
    VResult<std::optional<VACMERenewalWindow>> window = client.renewalWindow(info->renewalID);
    if (!window.ok())
      ServerLog(kLogProblems, "ACME: no renewal information for %s: %s", name,
                window.status().text());
    // The CA says when to ask again (RFC 9773 section 4.3): sooner than a day, often.
    if (window.ok() && window.value() && window.value()->retryAfter > 0)
      next = std::min(next, now + window.value()->retryAfter);
    due =
        VACMERenewal::RenewalTime(*info, settings.renewBefore,
                                  window.ok() ? window.value() : std::nullopt, RandomWindowPoint());
  }
  if (due <= now) {
    ServerLog(kLogMajor, "ACME: requesting a certificate for %s from %s", name,
              settings.directoryURL);
    VResult<VACMEStoredCertificate> got =
        client.obtainCertificate(names, info ? info->renewalID : std::string());
    VStatus installed =
        got.ok() && hooks.installCertificate
            ? hooks.installCertificate(name, got.value().chainPEM, got.value().keyPEM)
            : got.status();
    if (installed.ok()) {
      round.failures = 0;
      round.installed = true;
      ForgetSpentNextKey(store, name, got.value().keyPEM);
    } else {
      ++round.failures;
      const std::int32_t wait = VACMERenewal::BackOff(round.failures, settings.retryDelay);
      // Log lines are cut at 200 bytes: the reason goes last, after what an administrator
      // must know at a glance. The certificate in use stays.
      ServerLog(kLogFailures, "ACME warning: no certificate for %s (failure %d, retry in %ds): %s",
                name, round.failures, wait, installed.text());
      next = clock.now() + wait;
    }
  } else {
    next = std::min(next, due);
  }
  {
    std::lock_guard<std::mutex> guard(State().lock);
    State().busyClient = nullptr;
  }
  if (hooks.setNextRenewal)
    hooks.setNextRenewal(name, next);
  return next;
}

void Work() {
  VRenewalState& state = State();
  VThreadClock clock;
  VRoundState round;
  for (;;) {
    VACMEHooks hooks;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      if (state.stopping)
        return;
      state.settingsChanged = false;
      hooks = state.hooks;
      if (state.reinstall)
        round.installed = false;
      state.reinstall = false;
    }
    std::time_t next = clock.now() + VACMERenewal::kDefaultCheckInterval;
    try {
      next = RunRound(VACMERenewal::CurrentSettings(), hooks, round, clock);
    } catch (const std::exception& error) {
      ServerLog(kLogCrashesOnly, "ACME: exception raised: %s", error.what());
    }
    std::unique_lock<std::mutex> guard(state.lock);
    state.busyClient = nullptr;
    const std::time_t now = clock.now();
    const auto wait = std::chrono::seconds(next > now ? next - now : 1);
    state.wake.wait_for(guard, wait, [&] { return state.stopping || state.settingsChanged; });
  }
}

}  // namespace

void VACMERenewal::Start(VACMEHooks hooks) {
  VRenewalState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.hooks = std::move(hooks);
    state.stopping = false;
  }
  if (!state.worker.joinable())
    state.worker = std::thread(&Work);
}

void VACMERenewal::Stop() {
  VRenewalState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.stopping = true;
    if (state.busyClient != nullptr)
      state.busyClient->abort();
  }
  state.wake.notify_all();
  if (state.worker.joinable())
    state.worker.join();
}

void VACMERenewal::WakeUp() {
  VRenewalState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.settingsChanged = true;
  }
  state.wake.notify_all();
}

void VACMERenewal::Reinstall() {
  VRenewalState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.reinstall = true;
    state.settingsChanged = true;
  }
  state.wake.notify_all();
}

std::string VACMERenewal::NextKeySHA256(const std::string& name) {
  if (CurrentSettings().directoryURL.empty() || !IsSafePathComponent(name))
    return {};
  const VACMEStore store(JoinPath(SettingsDirectoryName, tStoreFolderName));
  const std::optional<VACMENextKey> next = store.nextKey(name);
  if (!next)
    return {};
  VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::FromPEM(next->keyPEM);
  return key.ok() ? key.value()->publicKeySHA256() : std::string();
}

std::time_t VACMERenewal::RenewalTime(const VIssuedCertificate& info, std::int32_t renewBefore,
                                      const std::optional<VACMERenewalWindow>& window,
                                      double windowPoint) {
  const std::time_t lifetime = info.notAfter - info.notBefore;
  std::time_t due = info.notAfter - (renewBefore > 0 ? renewBefore : lifetime / 3);
  if (window) {
    const double span = static_cast<double>(window->end - window->start);
    const std::time_t chosen =
        window->start + static_cast<std::time_t>(span * std::clamp(windowPoint, 0.0, 1.0));
    due = std::min(due, chosen);
  }
  return due;
}

std::int32_t VACMERenewal::BackOff(int failures, std::int32_t first) {
  const std::int64_t cap = static_cast<std::int64_t>(first) * 24;
  std::int64_t wait = first;
  for (int i = 1; i < failures && wait < cap; ++i)
    wait *= 2;
  return static_cast<std::int32_t>(std::min(wait, cap));
}

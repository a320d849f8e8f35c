// "VDKIMRotation (Run)": one step of a domain's rotation carried out: its key made, its record
// looked for, the signing selectors changed, the old keys dropped, the state written.

#include "accounts/VDKIMRotation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "accounts/VDNSPublisher.h"
#include "accounts/VDomain.h"
#include "core/VFiles.h"
#include "core/VServer.h"
#include "dns/VDNR.h"
#include "dns/VDNSRecords.h"

namespace {

// Steps of every domain, one at a time: a step of the publisher's round and one of
// zelmora-admin never interleave on the same state file.
std::mutex theStepMutex;

constexpr int kSelectorTries = 9;

std::string StatePath(const VDomain& domain) {
  return JoinPath(domain.directoryName(), tDKIMRotationStateFile);
}

std::string TimeText(std::int64_t time) {
  const std::time_t value = static_cast<std::time_t>(time);
  std::tm utc{};
  gmtime_r(&value, &utc);
  char text[32];
  return std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) > 0 ? text : "?";
}

VStatus SaveState(const VDomain& domain, const VDKIMRotationState& state) {
  return WriteFileAtomically(StatePath(domain), DKIMRotationStateText(state));
}

// "zelmora-YYYYMM" of `now`, with "-2", "-3"... when the month's name has a key already.
std::string NextSelector(const VDomain& domain, std::int64_t now) {
  const std::time_t value = static_cast<std::time_t>(now);
  std::tm utc{};
  gmtime_r(&value, &utc);
  char month[16];
  (void)std::strftime(month, sizeof month, "%Y%m", &utc);
  const std::string base = std::string(tDKIMRotationSelectorPrefix) + month;
  std::string selector = base;
  for (int n = 2; n <= kSelectorTries && FileExists(domain.dkimKeyPath(selector)); ++n) {
    selector = base + "-" + std::to_string(n);
  }
  return selector;
}

// When the key that signs now went into service: its file's time, at most `now`.
std::int64_t KeyInServiceSince(const VDomain& domain, std::int64_t now) {
  const std::vector<std::string>& selectors = domain.options()->dkimSelectors;
  struct stat info {};
  if (selectors.empty() || ::stat(domain.dkimKeyPath(selectors.front()).c_str(), &info) != 0) {
    return now;
  }
  return std::min<std::int64_t>(info.st_mtime, now);
}

bool RecordSeen(const VDomain& domain, const std::string& selector) {
  if (!VDNR::isRunning()) {
    return false;
  }
  const std::string record = domain.dkimPublicRecord(selector);
  if (record.empty()) {
    return false;
  }
  const std::vector<VDNSRecord> rows = {DKIMRecord(domain.dkimDomainName(), selector, record)};
  return CheckDNSRecords(rows).front().state == VDNSCheckState::kOK;
}

std::string Publish(const VDomain& domain) {
  if (!domain.options()->dnsUpdateRecords) {
    return "; publish the record dns-records shows";
  }
  const VResult<std::string> published = VDNSPublisher::PublishDomain(domain, {});
  return published.ok() ? "; published by dynamic update"
                        : "; its publication failed: " + published.status().text();
}

VStatus SetSigningSelector(VDomain& domain, const std::string& selector) {
  VSettings settings = *domain.options()->settings;
  settings.addString(selector, VDomain::keyDKIMSelectors);
  return domain.updateOptions(settings);
}

// What the rotation waits for at `now`.
std::string Waiting(const VDKIMRotationState& state, int months) {
  switch (state.phase) {
    case VDKIMRotationPhase::kIdle:
      return months <= 0
                 ? "rotation is off"
                 : "the next rotation is due at " + TimeText(AddMonths(state.since, months));
    case VDKIMRotationPhase::kNextKey:
      if (months <= 0) {
        return "rotation is off; the next key " + state.next + " waits";
      }
      return state.seenAt == 0
                 ? "waiting for the record of " + state.next + " to be seen in the DNS"
                 : "signing switches to " + state.next + " at " +
                       TimeText(state.seenAt + kDKIMRotationWaitSeconds);
    case VDKIMRotationPhase::kSwitched:
      return "the old records are withdrawn at " +
             TimeText(state.switchedAt + kDKIMRotationKeepOldSeconds);
  }
  return {};
}

// Carries `step` out on `state`; the line saying what was done.
VResult<std::string> TakeStep(VDomain& domain, VDKIMRotationState& state, VDKIMRotationStep step,
                              std::int64_t now) {
  switch (step) {
    case VDKIMRotationStep::kNone:
      return std::string();
    case VDKIMRotationStep::kBegin:
      state.since = KeyInServiceSince(domain, now);
      return "the signing key is in service since " + TimeText(state.since);
    case VDKIMRotationStep::kMakeNextKey: {
      const std::string selector = NextSelector(domain, now);
      const VResult<std::string> made = VDomain::GenerateDKIMKey(
          domain.isMain() ? std::string_view() : std::string_view(domain.name()), selector,
          VDKIMAlgorithm::kRSA, true);
      if (!made.ok()) {
        return VStatus::Error("the next DKIM key could not be made: " + made.status().text());
      }
      state.phase = VDKIMRotationPhase::kNextKey;
      state.next = selector;
      state.madeAt = now;
      state.seenAt = 0;
      return "made the next key " + selector;
    }
    case VDKIMRotationStep::kRecordSeen:
      state.seenAt = now;
      return "the record of " + state.next + " is seen; signing switches at " +
             TimeText(now + kDKIMRotationWaitSeconds);
    case VDKIMRotationStep::kSwitch: {
      const std::vector<std::string> before = domain.options()->dkimSelectors;
      const std::string selector = state.next;
      if (const VStatus set = SetSigningSelector(domain, selector); !set.ok()) {
        return VStatus::Error("signing could not switch to " + selector + ": " + set.text());
      }
      state.old.clear();
      std::copy_if(before.begin(), before.end(), std::back_inserter(state.old),
                   [&state](const std::string& s) { return s != state.next; });
      state.phase = VDKIMRotationPhase::kSwitched;
      state.switchedAt = now;
      state.next.clear();
      return "signing switched to " + selector + "; the old records stay until " +
             TimeText(now + kDKIMRotationKeepOldSeconds);
    }
    case VDKIMRotationStep::kWithdraw:
      state.phase = VDKIMRotationPhase::kIdle;
      state.since = state.switchedAt;
      state.retired = std::move(state.old);
      state.old.clear();
      return "withdrew the old key" + std::string(state.retired.size() > 1 ? "s" : "");
  }
  return std::string();
}

}  // namespace

VDKIMRotationState LoadDKIMRotationState(const VDomain& domain) {
  const std::optional<std::string> text = ReadWholeFile(StatePath(domain));
  if (!text) {
    return {};
  }
  VResult<VDKIMRotationState> state = ParseDKIMRotationState(*text);
  if (!state.ok()) {
    domain.log(kLogCrashesOnly, "the DKIM rotation state is damaged (%s); it starts over",
               state.status().text());
    return {};
  }
  return std::move(state.value());
}

VResult<std::string> RunDKIMRotationStep(VDomain& domain, std::int64_t now) {
  std::lock_guard<std::mutex> guard(theStepMutex);
  VDKIMRotationState state = LoadDKIMRotationState(domain);
  const int months = domain.options()->dkimRotationMonths;
  const bool seen = NeedsRecordLookup(state) && RecordSeen(domain, state.next);
  VDKIMRotationStep step = NextDKIMRotationStep(state, months, now, seen);
  std::string done;
  if (step == VDKIMRotationStep::kBegin) {
    // Not a step of its own: the schedule's start is only noted.
    done = TakeStep(domain, state, step, now).value() + "; ";
    step = NextDKIMRotationStep(state, months, now, seen);
  }
  if (step == VDKIMRotationStep::kNone) {
    if (!done.empty()) {
      state.lastStep = now;
      if (const VStatus saved = SaveState(domain, state); !saved.ok()) {
        return saved;
      }
    }
    return done + Waiting(state, months);
  }
  const std::vector<std::string> oldKeys = state.old;
  VResult<std::string> line = TakeStep(domain, state, step, now);
  if (!line.ok()) {
    domain.log(kLogFailures, "DKIM rotation: %s", line.status().text());
    return line;
  }
  state.lastStep = now;
  if (const VStatus saved = SaveState(domain, state); !saved.ok()) {
    domain.log(kLogCrashesOnly, "DKIM rotation: the state could not be written: %s", saved.text());
    return saved;
  }
  if (step == VDKIMRotationStep::kMakeNextKey || step == VDKIMRotationStep::kWithdraw) {
    line.value() += Publish(domain);
  }
  if (step == VDKIMRotationStep::kWithdraw) {
    for (const std::string& selector : oldKeys) {
      ::unlink(domain.dkimKeyPath(selector).c_str());
    }
  }
  domain.log(kLogMajor, "DKIM rotation: %s", line.value());
  return done + line.value();
}

std::string DKIMRotationStatus(const VDomain& domain, std::int64_t now) {
  const VDKIMRotationState state = LoadDKIMRotationState(domain);
  const int months = domain.options()->dkimRotationMonths;
  std::string text =
      "rotation: " + (months > 0 ? "every " + std::to_string(months) + " months" : "off") +
      "\nphase: " + std::string(DKIMRotationPhaseText(state.phase)) + "\n";
  text += "signing: ";
  for (const std::string& selector : domain.options()->dkimSelectors) {
    text += selector + " ";
  }
  text += "\n";
  if (!state.next.empty()) {
    text += "next: " + state.next + " (made " + TimeText(state.madeAt) + ")\n";
  }
  for (const auto& [label, selectors] :
       {std::pair<const char*, const std::vector<std::string>*>{"old", &state.old},
        {"retired", &state.retired}}) {
    for (const std::string& selector : *selectors) {
      text += std::string(label) + ": " + selector + "\n";
    }
  }
  // The step as the time would have it, without looking the record up.
  const VDKIMRotationStep step = NextDKIMRotationStep(state, months, now, false);
  return text + "now: " +
         (step == VDKIMRotationStep::kNone ? Waiting(state, months)
                                           : std::string(DKIMRotationStepText(step))) +
         "\n";
}

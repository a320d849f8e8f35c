// "VDKIMRotation": what a rotation does next, and its state file. Pure: no files, no clock.

#include "accounts/VDKIMRotation.h"

#include <charconv>
#include <ctime>

#include "core/VPropertyList.h"
#include "core/VSettings.h"

namespace {

constexpr const char* kPhaseNames[] = {"idle", "next-key", "switched"};
constexpr std::size_t kSelectorsTextMax = 255;

std::string JoinSelectors(const std::vector<std::string>& selectors) {
  std::string text;
  for (const std::string& selector : selectors) {
    text += (text.empty() ? "" : " ") + selector;
  }
  return text;
}

std::vector<std::string> SplitSelectors(std::string_view text) {
  std::vector<std::string> selectors;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    if (end > 0) {
      selectors.emplace_back(text.substr(0, end));
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return selectors;
}

// A time of the file: decimal seconds; anything else reads as 0 (not known).
std::int64_t ReadTime(const VSettings& settings, std::string_view key) {
  std::string text;
  if (!settings.getString(text, 20, key)) {
    return 0;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

}  // namespace

std::string_view DKIMRotationStepText(VDKIMRotationStep step) {
  switch (step) {
    case VDKIMRotationStep::kNone:
      return "wait";
    case VDKIMRotationStep::kBegin:
      return "begin";
    case VDKIMRotationStep::kMakeNextKey:
      return "make the next key";
    case VDKIMRotationStep::kRecordSeen:
      return "note the next key's record as seen";
    case VDKIMRotationStep::kSwitch:
      return "switch signing to the next key";
    case VDKIMRotationStep::kWithdraw:
      return "withdraw the old key";
  }
  return "wait";
}

std::string_view DKIMRotationPhaseText(VDKIMRotationPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::int64_t AddMonths(std::int64_t time, int months) {
  const std::time_t start = static_cast<std::time_t>(time);
  std::tm utc{};
  gmtime_r(&start, &utc);
  utc.tm_mon += months;
  return static_cast<std::int64_t>(timegm(&utc));
}

bool NeedsRecordLookup(const VDKIMRotationState& state) {
  return state.phase == VDKIMRotationPhase::kNextKey && state.seenAt == 0;
}

VDKIMRotationStep NextDKIMRotationStep(const VDKIMRotationState& state, int months,
                                       std::int64_t now, bool recordSeen) {
  if (now < state.lastStep) {
    return VDKIMRotationStep::kNone;
  }
  switch (state.phase) {
    case VDKIMRotationPhase::kIdle:
      if (months <= 0) {
        return VDKIMRotationStep::kNone;
      }
      if (state.since == 0) {
        return VDKIMRotationStep::kBegin;
      }
      return now >= AddMonths(state.since, months) ? VDKIMRotationStep::kMakeNextKey
                                                   : VDKIMRotationStep::kNone;
    case VDKIMRotationPhase::kNextKey:
      // Turned off meanwhile: the next key waits, unused, until the schedule comes back.
      if (months <= 0) {
        return VDKIMRotationStep::kNone;
      }
      if (state.seenAt == 0) {
        return recordSeen ? VDKIMRotationStep::kRecordSeen : VDKIMRotationStep::kNone;
      }
      return now >= state.seenAt + kDKIMRotationWaitSeconds ? VDKIMRotationStep::kSwitch
                                                            : VDKIMRotationStep::kNone;
    case VDKIMRotationPhase::kSwitched:
      // Finished even when turned off: the old records would otherwise stay for ever.
      return now >= state.switchedAt + kDKIMRotationKeepOldSeconds ? VDKIMRotationStep::kWithdraw
                                                                   : VDKIMRotationStep::kNone;
  }
  return VDKIMRotationStep::kNone;
}

std::string DKIMRotationStateText(const VDKIMRotationState& state) {
  VSettings settings;
  settings.addString(std::string(DKIMRotationPhaseText(state.phase)), "Phase");
  const std::pair<const char*, std::int64_t> times[] = {{"Since", state.since},
                                                        {"MadeAt", state.madeAt},
                                                        {"SeenAt", state.seenAt},
                                                        {"SwitchedAt", state.switchedAt},
                                                        {"LastStep", state.lastStep}};
  for (const auto& [key, value] : times) {
    if (value != 0) {
      settings.addString(std::to_string(value), key);
    }
  }
  const std::pair<const char*, std::string> texts[] = {{"Next", state.next},
                                                       {"Old", JoinSelectors(state.old)},
                                                       {"Retired", JoinSelectors(state.retired)}};
  for (const auto& [key, value] : texts) {
    if (!value.empty()) {
      settings.addString(value, key);
    }
  }
  return FormatPropertyList(settings);
}

VResult<VDKIMRotationState> ParseDKIMRotationState(std::string_view text) {
  VResult<VSettingsValue> parsed = ParsePropertyList(text);
  if (!parsed.ok() || !parsed.value().isDictionary()) {
    return VStatus::Error("not a property list");
  }
  const VSettings& settings = *parsed.value().asDictionary();
  VDKIMRotationState state;
  std::string phase;
  (void)settings.getString(phase, 20, "Phase");
  bool known = phase.empty();
  for (std::size_t i = 0; i < std::size(kPhaseNames); ++i) {
    if (phase == kPhaseNames[i]) {
      state.phase = static_cast<VDKIMRotationPhase>(i);
      known = true;
    }
  }
  if (!known) {
    return VStatus::Error("unknown phase " + phase);
  }
  state.since = ReadTime(settings, "Since");
  state.madeAt = ReadTime(settings, "MadeAt");
  state.seenAt = ReadTime(settings, "SeenAt");
  state.switchedAt = ReadTime(settings, "SwitchedAt");
  state.lastStep = ReadTime(settings, "LastStep");
  std::string selectors;
  (void)settings.getString(state.next, 63, "Next");
  if (settings.getString(selectors, kSelectorsTextMax, "Old")) {
    state.old = SplitSelectors(selectors);
  }
  selectors.clear();
  if (settings.getString(selectors, kSelectorsTextMax, "Retired")) {
    state.retired = SplitSelectors(selectors);
  }
  if (state.phase == VDKIMRotationPhase::kNextKey && state.next.empty()) {
    return VStatus::Error("the next key's selector is missing");
  }
  return state;
}

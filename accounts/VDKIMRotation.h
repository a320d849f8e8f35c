#pragma once
// VDKIMRotation: a domain's DKIM key replaced on a schedule ("DKIMRotation", in months). The
// next key is made under a selector of its own ("zelmora-YYYYMM") without signing, and
// published: by dynamic update when the domain keeps its records current (VDNSPublisher),
// otherwise dns-records shows it to the administrator. Signing switches to it ("DKIMSelectors")
// once a lookup sees the record and two TTLs have passed, so that no verifier holds a cached
// "no such key"; the old record stays a week for messages still on their way, then it is
// withdrawn (deleted by update, or dns-records says it can go) and the old key is dropped.
//
// What happens next is decided by a pure function of the state, the time and whether the record
// was seen (NextDKIMRotationStep); RunDKIMRotationStep carries one step out. The state is kept in
// "DKIMRotation.state" in the domain's folder, so a restart resumes where it stood. Each step
// takes the time as a parameter: the publisher's rounds pass the clock's, `zelmora-admin
// dkim-rotation DOMAIN step --now TIME` any other (for planning and tests). A step at a time
// before the last step's does nothing: a clock set back never repeats or skips one.
//
// Threads: the DNS publisher's thread and the control socket's; a mutex serializes the steps.
// It is taken before the domain locks (a step changes the domain's settings).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

class VDomain;

enum class VDKIMRotationPhase {
  kIdle,      // signing with the current key, waiting for the rotation's time
  kNextKey,   // the next key is made and published (or shown), not yet signing
  kSwitched,  // the next key signs; the old records are kept a while
};

struct VDKIMRotationState {
  VDKIMRotationPhase phase = VDKIMRotationPhase::kIdle;
  std::int64_t since = 0;  // kIdle: when the signing key went into service; 0: not yet known
  std::string next;        // kNextKey: the new key's selector
  std::int64_t madeAt = 0;
  std::int64_t seenAt = 0;       // kNextKey: when a lookup first saw its record; 0: not yet
  std::vector<std::string> old;  // kSwitched: the selectors that signed before the switch
  std::int64_t switchedAt = 0;
  // Withdrawn at the end of the last rotation: dns-records says their records can go, and the
  // publisher deletes them wherever they are still found.
  std::vector<std::string> retired;
  std::int64_t lastStep = 0;  // the time of the last step taken

  bool operator==(const VDKIMRotationState&) const = default;
};

enum class VDKIMRotationStep {
  kNone,         // nothing to do now
  kBegin,        // record when the current key went into service
  kMakeNextKey,  // make and publish the next key
  kRecordSeen,   // the next key's record was seen: the two TTLs start
  kSwitch,       // sign with the next key
  kWithdraw,     // withdraw the old records and drop the old keys
};

// The record's TTL (dns-records' kDNSRecordTTL) twice: a verifier that asked just before the
// record appeared has forgotten the answer by then.
inline constexpr std::int64_t kDKIMRotationWaitSeconds = 2 * 3600;
inline constexpr std::int64_t kDKIMRotationKeepOldSeconds = 7 * 86400;
inline constexpr const char* tDKIMRotationStateFile = "DKIMRotation.state";
inline constexpr const char* tDKIMRotationSelectorPrefix = "zelmora-";

// "begin", "make the next key", ...: for the status and the log.
std::string_view DKIMRotationStepText(VDKIMRotationStep step);
std::string_view DKIMRotationPhaseText(VDKIMRotationPhase phase);

// The step due at `now` for a rotation every `months` months (0 or less: off, though a switch
// already made is still finished with its withdrawal), when a lookup of the next key's record
// found it (`recordSeen`, asked only while the phase waits for it: see NeedsRecordLookup).
VDKIMRotationStep NextDKIMRotationStep(const VDKIMRotationState& state, int months,
                                       std::int64_t now, bool recordSeen);
// Whether the step depends on a lookup of the next key's record.
bool NeedsRecordLookup(const VDKIMRotationState& state);
// `time` plus `months` calendar months (UTC); a day past the month's end runs into the next.
std::int64_t AddMonths(std::int64_t time, int months);

// The state file as text and back (a property list); a missing or damaged field reads as its
// default, an unknown phase fails.
std::string DKIMRotationStateText(const VDKIMRotationState& state);
VResult<VDKIMRotationState> ParseDKIMRotationState(std::string_view text);

// ---- The domain's rotation (VDKIMRotation_Run.cpp) -----------------------------------------

// The domain's state; the default when it has none. A damaged file is logged and read as none.
VDKIMRotationState LoadDKIMRotationState(const VDomain& domain);
// Takes the step due at `now` (looking the next key's record up through the resolver when the
// step depends on it) and returns a line saying what was done or what the rotation waits for.
// Errors: the key could not be made, the settings or the state not written.
VResult<std::string> RunDKIMRotationStep(VDomain& domain, std::int64_t now);
// The state in a few lines, with the step due at `now` and when it is due.
std::string DKIMRotationStatus(const VDomain& domain, std::int64_t now);

#include "accounts/VDKIMRotation.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"
#include "core/VFiles.h"
#include "core/VServer.h"

namespace {

constexpr std::int64_t kJan2027 = 1798761600;  // 2027-01-01T00:00:00Z
constexpr std::int64_t kJul2027 = 1814400000;  // 2027-07-01T00:00:00Z
constexpr std::int64_t kWeek = 7 * 86400;

using Phase = VDKIMRotationPhase;
using Step = VDKIMRotationStep;

VDKIMRotationState Idle(std::int64_t since) {
  VDKIMRotationState state;
  state.since = since;
  state.lastStep = since;
  return state;
}

VDKIMRotationState Next(std::int64_t madeAt, std::int64_t seenAt) {
  VDKIMRotationState state;
  state.phase = Phase::kNextKey;
  state.next = "zelmora-202707";
  state.madeAt = madeAt;
  state.seenAt = seenAt;
  state.lastStep = seenAt != 0 ? seenAt : madeAt;
  return state;
}

VDKIMRotationState Switched(std::int64_t at) {
  VDKIMRotationState state;
  state.phase = Phase::kSwitched;
  state.old = {"zelmora"};
  state.switchedAt = at;
  state.lastStep = at;
  return state;
}

TEST(VDKIMRotationTest, TheNextStepFollowsTheStateTheClockAndTheLookup) {
  struct Case {
    const char* what;
    VDKIMRotationState state;
    int months;
    std::int64_t now;
    bool seen;
    Step expected;
  };
  const Case cases[] = {
      {"off", Idle(kJan2027), 0, kJul2027 + kWeek, false, Step::kNone},
      {"first round notes the key's start", VDKIMRotationState(), 6, kJan2027, false, Step::kBegin},
      {"before six calendar months", Idle(kJan2027), 6, kJul2027 - 1, false, Step::kNone},
      {"at six calendar months", Idle(kJan2027), 6, kJul2027, false, Step::kMakeNextKey},
      {"one month is a calendar month", Idle(kJan2027), 1, kJan2027 + 31 * 86400, false,
       Step::kMakeNextKey},
      {"record not seen yet", Next(kJul2027, 0), 6, kJul2027 + kWeek, false, Step::kNone},
      {"record seen", Next(kJul2027, 0), 6, kJul2027 + 60, true, Step::kRecordSeen},
      {"one second short of two TTLs", Next(kJul2027, kJul2027 + 60), 6,
       kJul2027 + 60 + kDKIMRotationWaitSeconds - 1, true, Step::kNone},
      {"two TTLs after it was seen", Next(kJul2027, kJul2027 + 60), 6,
       kJul2027 + 60 + kDKIMRotationWaitSeconds, false, Step::kSwitch},
      {"turned off before the switch", Next(kJul2027, kJul2027 + 60), 0, kJul2027 + kWeek, true,
       Step::kNone},
      {"old kept under a week", Switched(kJul2027), 6, kJul2027 + kWeek - 1, false, Step::kNone},
      {"old withdrawn after a week", Switched(kJul2027), 6, kJul2027 + kWeek, false,
       Step::kWithdraw},
      {"withdrawn even when turned off", Switched(kJul2027), 0, kJul2027 + kWeek, false,
       Step::kWithdraw},
      {"a clock behind the last step does nothing", Switched(kJul2027), 6, kJul2027 - 1, false,
       Step::kNone},
      {"nor before a key is made", Idle(kJul2027), 1, kJan2027, false, Step::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextDKIMRotationStep(c.state, c.months, c.now, c.seen), c.expected) << c.what;
  }
  EXPECT_TRUE(NeedsRecordLookup(Next(kJul2027, 0)));
  EXPECT_FALSE(NeedsRecordLookup(Next(kJul2027, kJul2027 + 60)));
  EXPECT_FALSE(NeedsRecordLookup(Idle(kJan2027)));
}

TEST(VDKIMRotationTest, TheStateFileReadsBackAndRefusesWhatIsNotAState) {
  VDKIMRotationState state = Switched(kJul2027);
  state.retired = {"old-a", "old-b"};
  state.since = kJan2027;
  const VResult<VDKIMRotationState> read = ParseDKIMRotationState(DKIMRotationStateText(state));
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(read.value(), state);
  EXPECT_EQ(ParseDKIMRotationState(DKIMRotationStateText(Next(kJul2027, 5))).value(),
            Next(kJul2027, 5));
  for (const char* bad : {"{ Phase = sideways; }", "{ Phase = next-key; }", "(a, b)", "{"}) {
    EXPECT_FALSE(ParseDKIMRotationState(bad).ok()) << bad;
  }
  // A time that is not a number reads as not known.
  EXPECT_EQ(ParseDKIMRotationState("{ Phase = idle; Since = soon; }").value().since, 0);
}

class VDKIMRotationRunTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    ASSERT_TRUE(VDomain::GenerateDKIMKey("", "zelmora", VDKIMAlgorithm::kEd25519, false).ok());
    domain_ = VDomain::MainDomain();
    VSettings settings = *domain_->options()->settings;
    settings.addString("6", VDomain::keyDKIMRotation);
    ASSERT_TRUE(domain_->updateOptions(settings).ok());
  }
  std::string step(std::int64_t now) {
    VResult<std::string> done = RunDKIMRotationStep(*domain_, now);
    return done.ok() ? done.value() : "error: " + done.status().text();
  }
  // The DKIM rows dns-records shows: the selectors and what each row says of itself.
  std::vector<std::string> dkimRows() {
    std::vector<std::string> rows;
    for (const VDNSRecord& record : DomainDNSRecords(domain_->dnsFacts())) {
      if (record.kind == VDNSRecordKind::kDKIM) {
        rows.push_back(record.name + (record.nextKey ? " next" : "") +
                       (record.retiring ? " old" : "") + (record.withdrawn ? " gone" : ""));
      }
    }
    return rows;
  }
  std::shared_ptr<VDomain> domain_;
};

// Without dynamic updates (and here without a resolver) the next key is shown for publishing,
// and signing waits for a lookup to see it; then the switch, the week, the withdrawal.
TEST_F(VDKIMRotationRunTest, StepsThroughARotationOnTheFiles) {
  const std::int64_t start = std::time(nullptr) + 200 * 86400;
  const std::string made = step(start);
  EXPECT_NE(made.find("made the next key zelmora-"), std::string::npos) << made;
  EXPECT_NE(made.find("publish the record dns-records shows"), std::string::npos) << made;
  const VDKIMRotationState next = LoadDKIMRotationState(*domain_);
  ASSERT_EQ(next.phase, Phase::kNextKey);
  EXPECT_TRUE(FileExists(domain_->dkimKeyPath(next.next)));
  EXPECT_EQ(domain_->options()->dkimSelectors, std::vector<std::string>{"zelmora"});
  const std::string oldName = "zelmora._domainkey." + domain_->dkimDomainName();
  const std::string nextName = next.next + "._domainkey." + domain_->dkimDomainName();
  EXPECT_EQ(dkimRows(), (std::vector<std::string>{oldName, nextName + " next"}));
  // Not seen: no switch, however late.
  EXPECT_NE(step(start + 30 * 86400).find("to be seen in the DNS"), std::string::npos);
  EXPECT_EQ(domain_->options()->dkimSelectors, std::vector<std::string>{"zelmora"});

  // Seen (as a lookup would have noted it), and two TTLs later.
  VDKIMRotationState seen = LoadDKIMRotationState(*domain_);
  seen.seenAt = start + 60;
  ASSERT_TRUE(WriteFileAtomically(JoinPath(domain_->directoryName(), tDKIMRotationStateFile),
                                  DKIMRotationStateText(seen))
                  .ok());
  const std::int64_t switchAt = start + 60 + kDKIMRotationWaitSeconds;
  EXPECT_NE(step(switchAt).find("signing switched to " + next.next), std::string::npos);
  EXPECT_EQ(domain_->options()->dkimSelectors, std::vector<std::string>{next.next});
  EXPECT_EQ(dkimRows(), (std::vector<std::string>{nextName, oldName + " old"}));
  EXPECT_TRUE(FileExists(domain_->dkimKeyPath("zelmora")));

  EXPECT_NE(step(switchAt + kWeek - 1).find("withdrawn at"), std::string::npos);
  EXPECT_NE(step(switchAt + kWeek).find("withdrew the old key"), std::string::npos);
  EXPECT_FALSE(FileExists(domain_->dkimKeyPath("zelmora")));
  EXPECT_EQ(dkimRows(), (std::vector<std::string>{nextName, oldName + " gone"}));
  const VDKIMRotationState done = LoadDKIMRotationState(*domain_);
  EXPECT_EQ(done.phase, Phase::kIdle);
  EXPECT_EQ(done.since, switchAt);
  // The next rotation is six months after the switch.
  EXPECT_NE(DKIMRotationStatus(*domain_, switchAt + kWeek).find("next rotation is due"),
            std::string::npos);
}

TEST_F(VDKIMRotationRunTest, ADamagedStateFileStartsOver) {
  ASSERT_TRUE(WriteFileAtomically(JoinPath(domain_->directoryName(), tDKIMRotationStateFile),
                                  "{ Phase = next-key; }")
                  .ok());
  EXPECT_EQ(LoadDKIMRotationState(*domain_), VDKIMRotationState());
  EXPECT_TRUE(log_.mentions("the DKIM rotation state is damaged (%s); it starts over"));
}

}  // namespace

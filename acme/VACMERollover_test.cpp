// The key of a renewal while the mail host publishes TLSA records: the decision over the
// published records and the time, and the next key kept in the store across rounds.

#include "acme/VACMERollover.h"

#include <gtest/gtest.h>

#include "tests/support/VTempBase.h"

namespace {

constexpr std::time_t kNow = 1'800'000'000;
constexpr std::time_t kDay = 24 * 3600;

std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

VResult<VPublishedTLSA> Published(std::vector<std::string> keys, std::uint32_t ttl = 3600) {
  VPublishedTLSA published;
  for (const std::string& key : keys)
    published.records.push_back(VTLSARecord{3, 1, 1, Bytes(key)});
  published.ttl = ttl;
  return published;
}

TEST(VACMERolloverTest, KeyOfARenewal) {
  const std::string current(64, 'a');
  const std::string next(64, 'b');
  const std::time_t longTTL = 2 * 24 * 3600;  // two TTLs are four days: longer than a day
  struct Case {
    const char* what;
    VResult<VPublishedTLSA> published;
    std::optional<std::time_t> seenSince;
    VRenewalKey key;
    std::optional<std::time_t> keptSeen;
  };
  const Case cases[] = {
      {"no TLSA published", Published({}), kNow - 9 * kDay, VRenewalKey::kAsConfigured,
       std::nullopt},
      {"lookup failed", VStatus::Error("DNS transaction timeout"), kNow - kDay,
       VRenewalKey::kCurrent, kNow - kDay},
      {"only the current key", Published({current}), kNow - 9 * kDay, VRenewalKey::kCurrent,
       std::nullopt},
      {"next key first seen now", Published({current, next}), std::nullopt, VRenewalKey::kCurrent,
       kNow},
      {"next key seen for two TTLs but not a day", Published({current, next}, 60), kNow - 7200,
       VRenewalKey::kCurrent, kNow - 7200},
      {"next key seen for a day", Published({current, next}, 60), kNow - kDay, VRenewalKey::kNext,
       kNow - kDay},
      {"next key seen a day, TTLs longer", Published({current, next}, longTTL), kNow - 3 * kDay,
       VRenewalKey::kCurrent, kNow - 3 * kDay},
      {"next key seen two long TTLs", Published({current, next}, longTTL), kNow - 4 * kDay,
       VRenewalKey::kNext, kNow - 4 * kDay},
      {"next key only", Published({next}), std::nullopt, VRenewalKey::kNext, kNow},
      {"neither key published", Published({std::string(64, 'c')}), kNow - kDay,
       VRenewalKey::kCurrent, std::nullopt},
  };
  for (const Case& c : cases) {
    const VRenewalKeyChoice choice =
        ChooseRenewalKey(c.published, current, next, c.seenSince, kNow);
    EXPECT_EQ(choice.key, c.key) << c.what;
    EXPECT_EQ(choice.nextSeenSince, c.keptSeen) << c.what;
  }
  // No certificate yet: the next key, published or not; without records, as configured.
  EXPECT_EQ(ChooseRenewalKey(Published({current}), "", next, std::nullopt, kNow).key,
            VRenewalKey::kNext);
  EXPECT_EQ(ChooseRenewalKey(Published({}), "", next, std::nullopt, kNow).key,
            VRenewalKey::kAsConfigured);
}

// Rounds over one store: the next key is made once and kept, the first sight of its record is
// remembered, and the switch comes a day later with that very key.
TEST(VACMERolloverTest, NextKeyKeptAcrossRounds) {
  VTempBase base;
  VACMEStore store(base.file("ACME"));
  VResult<std::shared_ptr<const VKeyPair>> current = VKeyPair::Generate(VKeyType::kECDSAP256);
  ASSERT_TRUE(current.ok());
  const std::string currentPEM = current.value()->privateKeyPEM();
  std::vector<std::string> published{current.value()->publicKeySHA256()};
  std::vector<std::string> asked;
  VACMEHooks hooks;
  hooks.lookUpTLSA = [&](const std::string& name) -> VResult<VPublishedTLSA> {
    asked.push_back(name);
    return Published(published, 300);
  };

  VRolloverPlan plan =
      PlanRollover(store, "mail.example.org", currentPEM, VKeyType::kECDSAP256, hooks, kNow);
  EXPECT_EQ(plan.orderKeyPEM, currentPEM);
  EXPECT_TRUE(plan.keepsKey);
  ASSERT_EQ(asked, std::vector<std::string>{"_25._tcp.mail.example.org"});
  const std::optional<VACMENextKey> made = store.nextKey("mail.example.org");
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->seenSince);
  VResult<std::shared_ptr<const VKeyPair>> next = VKeyPair::FromPEM(made->keyPEM);
  ASSERT_TRUE(next.ok());

  published.push_back(next.value()->publicKeySHA256());
  plan =
      PlanRollover(store, "mail.example.org", currentPEM, VKeyType::kECDSAP256, hooks, kNow + 3600);
  EXPECT_EQ(plan.orderKeyPEM, currentPEM);
  EXPECT_EQ(store.nextKey("mail.example.org")->seenSince, kNow + 3600);
  EXPECT_EQ(store.nextKey("mail.example.org")->keyPEM, made->keyPEM);

  plan = PlanRollover(store, "mail.example.org", currentPEM, VKeyType::kECDSAP256, hooks,
                      kNow + 3600 + kDay);
  EXPECT_TRUE(plan.movesToNext);
  EXPECT_EQ(plan.orderKeyPEM, made->keyPEM);

  // Without records the settings decide, and the sight is forgotten.
  published.clear();
  plan = PlanRollover(store, "mail.example.org", currentPEM, VKeyType::kECDSAP256, hooks,
                      kNow + 2 * kDay);
  EXPECT_EQ(plan.orderKeyPEM, "");
  EXPECT_FALSE(store.nextKey("mail.example.org")->seenSince);
}

}  // namespace

#include "dns/VDNSUpdate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VServer.h"
#include "core/VSettings.h"
#include "dns/VDNSUpdate_private.h"
#include "tests/support/VTempBase.h"

namespace {

constexpr const char* kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTAxMjM=";

// The walk up the labels, over a table of the names that own an SOA record; names not in it
// do not exist, except those given another answer.
TEST(VDNSUpdateTest, FindZoneWalksUpTheLabels) {
  struct Case {
    const char* name;
    std::vector<std::string> apexes;
    std::vector<std::pair<std::string, VStatus>> answers;  // other answers by name
    const char* zone;                                      // or the error
    bool found;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"_acme-challenge.mail.example.test",
       {"example.test", "test"},
       {},
       "example.test",
       true,
       {"_acme-challenge.mail.example.test", "mail.example.test", "example.test"}},
      {"example.test", {"example.test"}, {}, "example.test", true, {"example.test"}},
      // A delegated zone below: the closest apex wins.
      {"a.sub.example.test",
       {"sub.example.test", "example.test"},
       {},
       "sub.example.test",
       true,
       {"a.sub.example.test", "sub.example.test"}},
      // A name that exists without an SOA record is passed over like one that does not.
      {"www.example.test",
       {"example.test"},
       {{"www.example.test", VStatus::OK()}},
       "example.test",
       true,
       {"www.example.test", "example.test"}},
      {"a.b.test", {}, {}, "no zone found for a.b.test", false, {"a.b.test", "b.test", "test"}},
      // A failing name server ends the search: the zone above might be the wrong one.
      {"a.example.test",
       {"example.test"},
       {{"a.example.test", VStatus::Error("DNS transaction timeout")}},
       "finding the zone of a.example.test: DNS transaction timeout",
       false,
       {"a.example.test"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    VResult<std::string> zone =
        VDNSUpdate::FindZone(c.name, [&](std::string_view name) -> VResult<bool> {
          asked.emplace_back(name);
          for (const auto& [answered, status] : c.answers) {
            if (answered == name) {
              if (!status.ok()) {
                return status;
              }
              return false;
            }
          }
          for (const std::string& apex : c.apexes) {
            if (apex == name) {
              return true;
            }
          }
          return VStatus::Error("host name is unknown");
        });
    EXPECT_EQ(zone.ok(), c.found) << c.name;
    EXPECT_EQ(zone.ok() ? zone.value() : zone.status().text(), c.zone) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

class VDNSUpdateSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedBase_ = BaseDirectoryName;
    BaseDirectoryName = base_.string();
  }
  void TearDown() override {
    BaseDirectoryName = savedBase_;
    ASSERT_TRUE(VDNSUpdate::SetSettings(VSettings()));
  }
  static VSettings Settings(std::vector<std::pair<const char*, std::string>> values) {
    VSettings settings;
    for (const auto& [key, value] : values) {
      settings.addString(value, key);
    }
    return settings;
  }

  VTempBase base_;
  std::string savedBase_;
};

TEST_F(VDNSUpdateSettingsTest, RefusesABadValueAndKeepsTheOldOnes) {
  ASSERT_TRUE(VDNSUpdate::SetSettings(
      Settings({{VDNSUpdate::keyDNSUpdateServer, "127.0.0.1:5353"},
                {VDNSUpdate::keyDNSUpdateKeyName, "zelmora-key."},
                {VDNSUpdate::keyDNSUpdateKeyAlgorithm, "HMAC-SHA512"},
                {VDNSUpdate::keyDNSUpdateKeyFile, "Settings/dns-update.key"}})));
  EXPECT_TRUE(VDNSUpdate::IsEnabled());
  const std::vector<std::pair<const char*, std::string>> refused[] = {
      {{VDNSUpdate::keyDNSUpdateServer, "ns.example.test"}},
      {{VDNSUpdate::keyDNSUpdateServer, "127.0.0.1:70000"}},
      {{VDNSUpdate::keyDNSUpdateKeyName, "a key"}},
      {{VDNSUpdate::keyDNSUpdateKeyAlgorithm, "hmac-md5"}},
      {{VDNSUpdate::keyDNSUpdateZone, "example..test"}},
  };
  for (const auto& values : refused) {
    EXPECT_FALSE(VDNSUpdate::SetSettings(Settings(values))) << values[0].second;
  }
  VSettings written;
  VDNSUpdate::GetSettings(written);
  EXPECT_EQ(written, Settings({{VDNSUpdate::keyDNSUpdateServer, "127.0.0.1:5353"},
                               {VDNSUpdate::keyDNSUpdateKeyName, "zelmora-key"},
                               {VDNSUpdate::keyDNSUpdateKeyAlgorithm, "hmac-sha512"},
                               {VDNSUpdate::keyDNSUpdateKeyFile, "Settings/dns-update.key"}}));
  ASSERT_TRUE(VDNSUpdate::SetSettings(VSettings()));
  EXPECT_FALSE(VDNSUpdate::IsEnabled());
  const std::string value = "v";
  const VStatus off = VDNSUpdate::SetTXT("_acme-challenge.example.test", 60, {&value, 1});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.text(), "dynamic DNS updates are off (DNSUpdateServer is empty)");
}

// The key from the settings and the file: which name and algorithm win, and what is refused.
TEST_F(VDNSUpdateSettingsTest, LoadsTheKeyOfTheSettingsAndFile) {
  base_.write("Settings/bare.key", std::string(kSecret) + "\n");
  base_.write("Settings/block.key", std::string("key \"file-key\" { algorithm hmac-sha512; "
                                                "secret \"") +
                                        kSecret + "\"; };\n");
  struct Case {
    const char* what;
    VDNSUpdateSettings settings;
    const char* name;  // null: no key
    VTSIGAlgorithm algorithm;
    const char* error;  // the end of the error text
  };
  const std::string absolute = base_.file("Settings/block.key");
  const Case cases[] = {
      {"no key file: unsigned",
       {"127.0.0.1", "", "", "", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       nullptr},
      {"bare secret, named by the settings",
       {"127.0.0.1", "k", "", "Settings/bare.key", ""},
       "k",
       VTSIGAlgorithm::kHMACSHA256,
       nullptr},
      {"bare secret, sha512",
       {"127.0.0.1", "k", "hmac-sha512", "Settings/bare.key", ""},
       "k",
       VTSIGAlgorithm::kHMACSHA512,
       nullptr},
      {"block names key and algorithm",
       {"127.0.0.1", "", "", absolute, ""},
       "file-key",
       VTSIGAlgorithm::kHMACSHA512,
       nullptr},
      {"bare secret without a name",
       {"127.0.0.1", "", "", "Settings/bare.key", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "the file names no key and DNSUpdateKeyName is empty"},
      {"algorithms differ",
       {"127.0.0.1", "", "hmac-sha256", "Settings/block.key", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "the key's algorithm is hmac-sha512, DNSUpdateKeyAlgorithm says hmac-sha256"},
      {"name not in the file",
       {"127.0.0.1", "other", "", "Settings/block.key", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "the key file holds no key named other"},
      {"name without a file",
       {"127.0.0.1", "k", "", "", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "DNSUpdateKeyName is set but DNSUpdateKeyFile is empty"},
      {"missing file",
       {"127.0.0.1", "k", "", "Settings/none.key", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    VResult<std::optional<VTSIGKey>> key = LoadDNSUpdateKey(c.settings);
    if (c.error != nullptr) {
      ASSERT_FALSE(key.ok()) << c.what;
      EXPECT_NE(key.status().text().find(c.error), std::string::npos)
          << c.what << ": " << key.status().text();
      continue;
    }
    ASSERT_TRUE(key.ok()) << c.what << ": " << key.status().text();
    ASSERT_EQ(key.value().has_value(), c.name != nullptr) << c.what;
    if (c.name != nullptr) {
      EXPECT_EQ(key.value()->name, c.name) << c.what;
      EXPECT_EQ(key.value()->algorithm, c.algorithm) << c.what;
      EXPECT_EQ(key.value()->secret, "secret-secret-secret-secret-0123") << c.what;
    }
  }
}

}  // namespace

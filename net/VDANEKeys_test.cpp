// The TLSA record of a key, the decisions over published records, and a new certificate for
// the mail host held back when its key is not published.

#include "net/VDANEKeys.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "net/VTLSCertificates.h"
#include "net/VTLSContext.h"
#include "net/VTLSContext_private.h"
#include "tests/support/VTempBase.h"

namespace {

// Seconds in one day; the tests set validity windows and expiry relative to a chosen now by whole
// days.
constexpr std::time_t kDay = 24 * 3600;

// A self-signed certificate for mail.example.org (P-256, valid until 2126). Its key's digest
// was taken with `openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | openssl
// dgst -sha256`.
constexpr const char* tFixedCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBqTCCAVCgAwIBAgIUAM6b+KKNhO6KIDYza3xN9XWthn4wCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQbWFpbC5leGFtcGxlLm9yZzAgFw0yNjEyMTQxOTE2NDFaGA8y
MTI2MTEyMDE5MTY0MVowGzEZMBcGA1UEAwwQbWFpbC5leGFtcGxlLm9yZzBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABL7wEu7Tfog6IwUByrWtQB4kszZRYXMQpOBA
PcrA/MdSzpNzZdkq5m27+NRkqBZmPs6C8qLNu7/Ci4j2GgWLjVyjcDBuMB0GA1Ud
DgQWBBSnWbrFf6sGzelB7737gMyvE/LUDDAfBgNVHSMEGDAWgBSnWbrFf6sGzelB
7737gMyvE/LUDDAPBgNVHRMBAf8EBTADAQH/MBsGA1UdEQQUMBKCEG1haWwuZXhh
bXBsZS5vcmcwCgYIKoZIzj0EAwIDRwAwRAIgY8W5YArl5ZpAmoPwU4PFEhjfxNTn
1Rt8XrybXU+QWecCIHdKWHfrq0lELqLB4duuw3FwGmcQn4sHlYRYIe26fiCv
-----END CERTIFICATE-----
)";
constexpr const char* tFixedKeyDigest =
    "41cada034f01f1b846875d4ff54940573a4a18286399a5d906d38c241078241f";

// Reads hex text two digits at a time, so "0a1" gives {10}: a trailing odd digit is dropped
// because the loop needs i + 1 < size. A pair that does not start with a hex digit makes std::stoi
// throw.
std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The record's data is the raw bytes of the hex text, so Record(3, 1, 1, digest) is the form that
// names a key by the SHA-256 digest of its public key.
VTLSARecord Record(std::uint8_t usage, std::uint8_t selector, std::uint8_t matching,
                   std::string_view hex) {
  return VTLSARecord{usage, selector, matching, Bytes(hex)};
}

// Wraps the records as a successful lookup. An empty list is therefore "answered, nothing
// published", which the decision treats apart from a lookup that returned an error.
VResult<VPublishedTLSA> Published(std::vector<VTLSARecord> records) {
  return VPublishedTLSA{std::move(records), 3600};
}

// DescribeCertificatePEM computes the key digest itself, and the record text is "3 1 1 " plus that
// digest. The TLSA name puts the SMTP port and protocol labels in front of the host.
TEST(VDANEKeysTest, RecordOfTheFixedCertificatesKey) {
  const VResult<VCertificateInfo> info = DescribeCertificatePEM(tFixedCertificate);
  ASSERT_TRUE(info.ok()) << info.status().text();
  EXPECT_EQ(info.value().spkiSHA256, tFixedKeyDigest);
  EXPECT_EQ(TLSARecordData(info.value().spkiSHA256), std::string("3 1 1 ") + tFixedKeyDigest);
  EXPECT_EQ(MailTLSAName("mail.example.org"), "_25._tcp.mail.example.org");
  // The published record, as the resolver reads it, names that key and no other.
  const std::vector<VTLSARecord> records{Record(3, 1, 1, tFixedKeyDigest)};
  EXPECT_EQ(TLSARecordText(records.front()), std::string("3 1 1 ") + tFixedKeyDigest);
  EXPECT_TRUE(TLSANamesKey(records, tFixedKeyDigest));
  // A digest of the same length that differs in one digit is not named.
  EXPECT_FALSE(TLSANamesKey(records, std::string(63, '0') + "1"));
  // Selector 0 matches the whole certificate rather than its key, so the same digest under
  // selector 0 does not count as naming the key.
  EXPECT_FALSE(TLSANamesKey({Record(3, 0, 1, tFixedKeyDigest)}, tFixedKeyDigest));
  // An empty key digest matches no record, even when records exist.
  EXPECT_FALSE(TLSANamesKey(records, ""));
}

TEST(VDANEKeysTest, WhetherANewCertificateMayReplaceTheOneInUse) {
  const std::time_t now = 1'800'000'000;
  const std::string oldKey(64, 'a');
  const std::string newKey(64, 'b');
  // The certificate in use ends one day after now in `valid` and one second before now in
  // `expired`. Only the second one reaches the kSwitchExpired branch.
  const VCertificateInUse valid{oldKey, now + kDay};
  const VCertificateInUse expired{oldKey, now - 1};
  struct Case {
    const char* what;
    VResult<VPublishedTLSA> published;
    std::optional<VCertificateInUse> inUse;
    std::string newKey;
    VCertificateSwitch expected;
  };
  // Of these cases, only two give kKeep. In both, a 3 1 1 record names the old key, no 3 1 1
  // record names the new key, and the certificate in use is still valid. A failed lookup, an empty
  // answer, no certificate in use, an unchanged key, a usage 2 record or a 3 1 2 record all give
  // kSwitch. A usage 1 record naming the new key does not help.
  const Case cases[] = {
      {"nothing published", Published({}), valid, newKey, VCertificateSwitch::kSwitch},
      {"lookup failed", VStatus::Error("DNS transaction timeout"), valid, newKey,
       VCertificateSwitch::kSwitch},
      {"no certificate in use", Published({Record(3, 1, 1, oldKey)}), std::nullopt, newKey,
       VCertificateSwitch::kSwitch},
      {"same key renewed", Published({Record(3, 1, 1, std::string(64, 'c'))}), valid, oldKey,
       VCertificateSwitch::kSwitch},
      {"new key published beside the old",
       Published({Record(3, 1, 1, oldKey), Record(3, 1, 1, newKey)}), valid, newKey,
       VCertificateSwitch::kSwitch},
      {"a trust anchor may match any key",
       Published({Record(3, 1, 1, oldKey), Record(2, 0, 1, std::string(64, 'd'))}), valid, newKey,
       VCertificateSwitch::kSwitch},
      {"only the old key published", Published({Record(3, 1, 1, oldKey)}), valid, newKey,
       VCertificateSwitch::kKeep},
      {"new key only as a SHA-512 record", Published({Record(3, 1, 2, newKey + newKey)}), valid,
       newKey, VCertificateSwitch::kSwitch},
      {"unusable usages beside the old key",
       Published({Record(3, 1, 1, oldKey), Record(1, 1, 1, newKey)}), valid, newKey,
       VCertificateSwitch::kKeep},
      {"old key published, the one in use ended", Published({Record(3, 1, 1, oldKey)}), expired,
       newKey, VCertificateSwitch::kSwitchExpired},
  };
  for (const Case& c : cases) {
    // c.what names the failing case in the message.
    EXPECT_EQ(DecideCertificateSwitch(c.published, c.newKey, c.inUse, now), c.expected) << c.what;
  }
}

// The server's side: a certificate for the mail host whose key the published records do not
// name is refused, noted beside the one kept, and taken once its record is published.
class MailHostKeyFixture : public ::testing::Test {
 protected:
  // Installed certificates and settings go under the temporary base. The saved host name and
  // directory are put back in TearDown.
  void SetUp() override {
    savedSettings_ = SettingsDirectoryName;
    SettingsDirectoryName = base_.string();
    savedHost_ = ConfiguredMailHostName();
    ASSERT_TRUE(SetMailHostName("mail.example.org"));
  }
  void TearDown() override {
    // The lookup is cleared first: the lambda set by publish captures this fixture, which is
    // destroyed after TearDown.
    SetTLSALookup({});
    VTLSContext::Close();
    (void)SetMailHostName(savedHost_);
    SettingsDirectoryName = savedSettings_;
  }
  // The lookup answers `records` for the mail host's TLSA name and counts its questions.
  void publish(std::vector<VTLSARecord> records) {
    // `records` is captured by value, so each publish call replaces the earlier answer. Every
    // question is counted, including ones for other names.
    SetTLSALookup([this, records](const std::string& name) -> VResult<VPublishedTLSA> {
      ++lookups_;
      // Any name other than the mail host's TLSA name comes back as a lookup error, not as an
      // empty answer.
      if (name != "_25._tcp.mail.example.org") {
        return VStatus::Error("host name is unknown");
      }
      return VPublishedTLSA{records, 300};
    });
  }
  // Each call makes a new key, so two calls give two different digests. A failure is recorded and
  // an empty pair is returned, so the later install fails instead of the test crashing.
  static VSelfSignedPEM Pair() {
    const std::time_t now = std::time(nullptr);
    VResult<VSelfSignedPEM> made =
        MakeSelfSignedPEM("mail.example.org", now - kDay, now + 90 * kDay);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made.value() : VSelfSignedPEM{};
  }
  // Returns an empty string when the certificate does not parse; no record names an empty digest.
  static std::string KeyOf(const VSelfSignedPEM& pair) {
    const VResult<VCertificateInfo> info = DescribeCertificatePEM(pair.certificate);
    return info.ok() ? info.value().spkiSHA256 : std::string();
  }
  // Skips the default entry, so only a certificate installed under `name` is found.
  static std::optional<VCertificateInfo> Listed(const std::string& name) {
    for (const VCertificateInfo& info : VTLSCertificates::Certificates()) {
      if (info.name == name && !info.isDefault) {
        return info;
      }
    }
    return std::nullopt;
  }

  VTempBase base_;
  std::string savedSettings_;
  std::string savedHost_;
  // The test compares it before and after an install to show that no lookup was made.
  int lookups_ = 0;
};

TEST_F(MailHostKeyFixture, InstalledCertificateNeedsAPublishedKey) {
  const VSelfSignedPEM first = Pair();
  const VSelfSignedPEM second = Pair();
  // Only the first key is published, so the first install passes; there is no certificate in use
  // yet.
  publish({Record(3, 1, 1, KeyOf(first))});
  ASSERT_TRUE(VTLSCertificates::InstallCertificate("mail.example.org", first.certificate, first.key,
                                                   VCertificateSource::kACME)
                  .ok());
  // The second key is not published and the first certificate is still valid, so the install is
  // refused. The error text carries the record the operator would need to publish.
  const VStatus refused = VTLSCertificates::InstallCertificate(
      "mail.example.org", second.certificate, second.key, VCertificateSource::kACME);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.text().find("3 1 1 " + KeyOf(second)), std::string::npos) << refused.text();
  std::optional<VCertificateInfo> kept = Listed("mail.example.org");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->spkiSHA256, KeyOf(first));
  // The refusal text is kept as the DANE warning on the certificate that stayed.
  EXPECT_EQ(kept->daneWarning, refused.text());

  // Other names are not the mail host's: no lookup, no refusal.
  const int asked = lookups_;
  const std::time_t now = std::time(nullptr);
  VResult<VSelfSignedPEM> other = MakeSelfSignedPEM("www.example.org", now - kDay, now + kDay);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(VTLSCertificates::InstallCertificate("www.example.org", other.value().certificate,
                                                   other.value().key, VCertificateSource::kFile)
                  .ok());
  // The count is unchanged: installing the www certificate asked for no TLSA answer.
  EXPECT_EQ(lookups_, asked);

  // The operator publishes the new key: it goes in, and the note goes.
  publish({Record(3, 1, 1, KeyOf(first)), Record(3, 1, 1, KeyOf(second))});
  // Both keys are now published, so the new certificate replaces the old one and the warning is
  // cleared.
  EXPECT_TRUE(VTLSCertificates::InstallCertificate("mail.example.org", second.certificate,
                                                   second.key, VCertificateSource::kACME)
                  .ok());
  kept = Listed("mail.example.org");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->spkiSHA256, KeyOf(second));
  EXPECT_EQ(kept->daneWarning, "");
}

// CheckMailHostKey refuses the unpublished key and sets the host's warning while the key in use is
// valid. Once notAfter is one second in the past, it accepts the key and clears the warning.
TEST_F(MailHostKeyFixture, ExpiredCertificateInUseGivesWayAndWarnsNoMore) {
  const VSelfSignedPEM pair = Pair();
  publish({Record(3, 1, 1, std::string(64, 'a'))});
  VCertificateInfo inUse;
  inUse.spkiSHA256 = std::string(64, 'a');
  inUse.notAfter = std::time(nullptr) + kDay;
  EXPECT_FALSE(CheckMailHostKey("mail.example.org", KeyOf(pair), inUse).ok());
  EXPECT_NE(MailHostKeyWarning("mail.example.org"), "");
  inUse.notAfter = std::time(nullptr) - 1;
  EXPECT_TRUE(CheckMailHostKey("mail.example.org", KeyOf(pair), inUse).ok());
  EXPECT_EQ(MailHostKeyWarning("mail.example.org"), "");
}

}  // namespace

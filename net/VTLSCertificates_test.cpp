/*
 * Exercises the certificate set through real TLS handshakes: a fixture points the settings
 * directory at a temporary folder and makes and loads a self-signed default certificate for
 * "mail.example", and CertificateServedFor connects a client with a chosen SNI name and returns
 * the fingerprint the server showed. The tests install, refuse, store, reload and remove
 * certificates, checking both what is served and what is left on disk, and then the watcher of the
 * configured default files. TearDown closes the context and restores the settings directory.
 */
#include "net/VTLSCertificates.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VServer.h"
#include "net/VNetTestHarness.h"
#include "net/VTLSCertificateSet.h"
#include "net/VTLSContext.h"
#include "net/VTLSContext_private.h"
#include "tests/support/VTempBase.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

using nettest::ScriptedStream;
using nettest::SessionRunner;

// One day in seconds, for the validity windows of MakePair.
constexpr std::time_t kDay = 24 * 3600;

// A self-signed pair for `host`, valid from `from` to `until` seconds from now.
VSelfSignedPEM MakePair(const std::string& host, std::time_t from = -kDay,
                        std::time_t until = 90 * kDay) {
  // Bounds are relative to now, so negative ones make an expired pair. On failure the test is
  // marked failed and an empty pair returned, so the caller fails at its own check.
  const std::time_t now = std::time(nullptr);
  VResult<VSelfSignedPEM> made = MakeSelfSignedPEM(host, now + from, now + until);
  if (!made.ok()) {
    ADD_FAILURE() << made.status().text();
    return {};
  }
  return made.value();
}

// The SHA-256 fingerprint of the certificate the server shows a client that asks for
// `serverName` (none when empty); empty when the handshake failed.
std::string CertificateServedFor(const std::string& serverName) {
  // The server side of the session starts TLS and writes a line for the client to read.
  SessionRunner run([](ScriptedStream& s) {
    if (s.startTLS())
      (void)s.writeData("hello\r\n", 10);
  });
  if (!run.posted())
    return "";
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, run.client().get());
  // An empty name sends no SNI extension, the case of a client that names nothing.
  if (!serverName.empty())
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
  std::string fingerprint;
  // The client context keeps OpenSSL's default of no peer verification, so self-signed
  // certificates complete the handshake.
  if (SSL_connect(ssl) == 1) {
    // The get1 call returns a reference of its own, released by X509_free.
    X509* certificate = SSL_get1_peer_certificate(ssl);
    fingerprint = SHA256Fingerprint(certificate);
    X509_free(certificate);
    char line[16];
    (void)SSL_read(ssl, line, sizeof line);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  // Clears this thread's OpenSSL error queue so a failed handshake leaves nothing for later calls.
  ERR_clear_error();
  run.client().close();
  // The server side must finish cleanly even when the handshake failed.
  EXPECT_TRUE(run.finish());
  return fingerprint;
}

// A server with the default certificate for "mail.example" and a settings folder of its own.
class CertificatesFixture : public ::testing::Test {
 protected:
  // Settings are redirected to the temporary base, so installs write into its Certificates folder;
  // the returned fingerprint is the default certificate's, expected whenever no entry matches.
  void SetUp() override {
    savedSettings_ = SettingsDirectoryName;
    SettingsDirectoryName = base_.string();
    VResult<std::string> made = VTLSContext::MakeSelfSignedCertificate(
        "mail.example", base_.file("default.pem"), base_.file("default.key"));
    ASSERT_TRUE(made.ok()) << made.status().text();
    defaultFingerprint_ = made.value();
    ASSERT_TRUE(VTLSContext::LoadFiles(base_.file("default.pem"), base_.file("default.key")).ok());
  }
  // Closes the context and clears the configured files before restoring the settings directory.
  void TearDown() override {
    VTLSContext::Close();
    SetConfiguredTLSFiles({});
    SettingsDirectoryName = savedSettings_;
  }

  std::string stored(const std::string& file) const {
    return base_.file(std::string(VTLSCertificates::tFolderName) + "/" + file);
  }

  VTempBase base_;
  std::string savedSettings_;
  std::string defaultFingerprint_;
};

// A wildcard covers exactly one label: not the bare domain, two labels, an empty label or a longer
// suffix. A host pattern never covers a wildcard, a wildcard covers itself. Trailing dots, path
// characters, spaces, a bare or inner "*" and the "_." file-stem form are refused as names.
TEST(VTLSCertificateSetTest, WildcardCoversOneLabel) {
  struct Case {
    const char* pattern;
    const char* host;
    bool covered;
  };
  for (const Case& c :
       {Case{"a.example.org", "a.example.org", true}, Case{"*.example.org", "a.example.org", true},
        Case{"*.example.org", "example.org", false},
        Case{"*.example.org", "a.b.example.org", false},
        Case{"*.example.org", ".example.org", false},
        Case{"*.example.org", "a.example.org.evil", false},
        Case{"*.example.org", "*.example.org", true}, Case{"a.example.org", "*.example.org", false},
        Case{"b.example.org", "a.example.org", false}}) {
    EXPECT_EQ(VTLSCertificateSet::Covers(c.pattern, c.host), c.covered)
        << c.pattern << " " << c.host;
  }
  for (const char* good : {"mail.example.org", "*.example.org", "localhost"}) {
    EXPECT_TRUE(VTLSCertificateSet::IsCertificateName(good)) << good;
  }
  for (const char* bad : {"", "*.org", "*", "a.*.org", "../x", "a/b", "mail.example.org.",
                          "a b.org", "_.example.org"}) {
    EXPECT_FALSE(VTLSCertificateSet::IsCertificateName(bad)) << bad;
  }
}

// Every listener and STARTTLS makes its sessions through the same server context, so one
// handshake per case covers them all.
TEST_F(CertificatesFixture, ServerNameChoosesTheCertificate) {
  const VSelfSignedPEM exact = MakePair("a.example.org");
  const VSelfSignedPEM wildcard = MakePair("*.example.org");
  ASSERT_TRUE(VTLSCertificates::InstallCertificate("a.example.org", exact.certificate, exact.key,
                                                   VCertificateSource::kACME)
                  .ok());
  ASSERT_TRUE(VTLSCertificates::InstallCertificate("*.example.org", wildcard.certificate,
                                                   wildcard.key, VCertificateSource::kFile)
                  .ok());
  struct Case {
    const char* serverName;
    std::string expected;
  };
  // Case does not matter for the exact name; "b." falls to the wildcard; two labels, the bare
  // domain, an unrelated name, the default's own name and no SNI all get the default.
  const std::vector<Case> cases = {
      {"a.example.org", exact.fingerprint},    {"A.Example.ORG", exact.fingerprint},
      {"b.example.org", wildcard.fingerprint}, {"x.b.example.org", defaultFingerprint_},
      {"example.org", defaultFingerprint_},    {"other.test", defaultFingerprint_},
      {"mail.example", defaultFingerprint_},   {"", defaultFingerprint_},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CertificateServedFor(c.serverName), c.expected) << "SNI '" << c.serverName << "'";
  }
  // Without its own certificate the name falls to the wildcard.
  ASSERT_TRUE(VTLSCertificates::RemoveCertificate("a.example.org").ok());
  EXPECT_EQ(CertificateServedFor("a.example.org"), wildcard.fingerprint);
  // A second removal finds no entry and fails.
  EXPECT_FALSE(VTLSCertificates::RemoveCertificate("a.example.org").ok());
}

// Each refused install must leave the served certificate, the listing and the stored files as the
// first good install left them.
TEST_F(CertificatesFixture, RefusedInstallChangesNothing) {
  const VSelfSignedPEM good = MakePair("a.example.org");
  const VSelfSignedPEM other = MakePair("a.example.org");
  // Ended a day ago after ten days; the early one starts a day from now.
  const VSelfSignedPEM expired = MakePair("a.example.org", -10 * kDay, -kDay);
  const VSelfSignedPEM early = MakePair("a.example.org", kDay, 10 * kDay);
  ASSERT_TRUE(VTLSCertificates::InstallCertificate("a.example.org", good.certificate, good.key,
                                                   VCertificateSource::kACME)
                  .ok());
  // The stored chain's bytes, compared after all refusals.
  const std::string chainBefore = base_.read("Certificates/a.example.org.pem");
  struct Case {
    const char* what;
    std::string name;
    std::string chain;
    std::string key;
    const char* reason;
  };
  // "other" names the same host with its own key, so pairing it with good.key gives the mismatch;
  // the last three fail on the name: not covered, a wildcard asked of a host certificate, and not
  // a host name at all.
  const std::vector<Case> cases = {
      {"bad PEM", "a.example.org", "-----BEGIN CERTIFICATE-----\nnot base64\n", good.key,
       "no PEM certificate"},
      {"no key", "a.example.org", other.certificate, "", "no PEM private key"},
      {"mismatched key", "a.example.org", other.certificate, good.key, "does not match"},
      {"expired", "a.example.org", expired.certificate, expired.key, "has expired"},
      {"not valid yet", "a.example.org", early.certificate, early.key, "not valid yet"},
      {"wrong name", "b.example.org", other.certificate, other.key, "does not name b.example.org"},
      {"wildcard name for a host certificate", "*.example.org", other.certificate, other.key,
       "does not name *.example.org"},
      {"not a host name", "../a.example.org", other.certificate, other.key, "not a host name"},
  };
  for (const Case& c : cases) {
    const VStatus status =
        VTLSCertificates::InstallCertificate(c.name, c.chain, c.key, VCertificateSource::kACME);
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_NE(status.text().find(c.reason), std::string::npos) << c.what << ": " << status.text();
    EXPECT_EQ(CertificateServedFor("a.example.org"), good.fingerprint) << c.what;
    EXPECT_EQ(VTLSCertificates::Certificates().size(), 2u) << c.what;  // default and one
  }
  EXPECT_EQ(base_.read("Certificates/a.example.org.pem"), chainBefore);
  std::vector<std::string> files;
  for (const auto& item : std::filesystem::directory_iterator(stored("")))
    files.push_back(item.path().filename().string());
  std::sort(files.begin(), files.end());
  // Only the good pair's two files: no refusal wrote anything, not even a temporary file.
  EXPECT_EQ(files, (std::vector<std::string>{"a.example.org.key", "a.example.org.pem"}));
}

TEST_F(CertificatesFixture, StoredCertificatesLoadAgainAndBrokenOnesAreSkipped) {
  // Ends five days and an hour from now, inside the 14-day window: (435600 − seconds elapsed) /
  // 86400 stays 5 while the test takes under an hour.
  const VSelfSignedPEM exact = MakePair("a.example.org", -kDay, 5 * kDay + 3600);
  const VSelfSignedPEM wildcard = MakePair("*.example.org");
  ASSERT_TRUE(VTLSCertificates::InstallCertificate("a.example.org", exact.certificate, exact.key,
                                                   VCertificateSource::kACME)
                  .ok());
  ASSERT_TRUE(VTLSCertificates::InstallCertificate("*.example.org", wildcard.certificate,
                                                   wildcard.key, VCertificateSource::kFile)
                  .ok());
  // Both files of each pair, the wildcard's under its "_." stem, must have mode 0600.
  for (const char* file :
       {"a.example.org.pem", "a.example.org.key", "_.example.org.pem", "_.example.org.key"}) {
    struct stat status {};
    ASSERT_EQ(::stat(stored(file).c_str(), &status), 0) << file;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
  }
  // Set before the reload, to check that LoadStored keeps it.
  const std::time_t renewal = std::time(nullptr) + 3 * kDay;
  ASSERT_TRUE(VTLSCertificates::SetNextRenewal("a.example.org", renewal).ok());
  EXPECT_FALSE(VTLSCertificates::SetNextRenewal("unknown.example.org", renewal).ok());
  // A pair that does not load, and a chain without its key, stand beside the good ones.
  base_.write("Certificates/broken.example.org.pem", "Source: ACME\nnot a certificate\n");
  base_.write("Certificates/broken.example.org.key", exact.key);
  base_.write("Certificates/lonely.example.org.pem", exact.certificate);

  // Two load: the broken chain does not parse and the lonely chain has no key; both are logged and
  // skipped.
  EXPECT_EQ(VTLSCertificates::LoadStored(), 2u);
  const std::vector<VCertificateInfo> list = VTLSCertificates::Certificates();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].isDefault);
  // The fixture loaded the default from files, so its source is kFile.
  EXPECT_EQ(list[0].source, VCertificateSource::kFile);
  // The wildcard sorts first because '*' (0x2A) comes before 'a'; it never had a renewal time.
  EXPECT_EQ(list[1].name, "*.example.org");
  EXPECT_EQ(list[1].source, VCertificateSource::kFile);
  EXPECT_FALSE(list[1].nextRenewal);
  EXPECT_EQ(list[2].name, "a.example.org");
  EXPECT_EQ(list[2].names, std::vector<std::string>{"a.example.org"});
  EXPECT_EQ(list[2].source, VCertificateSource::kACME);
  EXPECT_EQ(list[2].nextRenewal, renewal);
  // Self-signed: the issuer is the pair's own CN.
  EXPECT_EQ(list[2].issuer, "CN=a.example.org");
  EXPECT_EQ(list[2].spkiSHA256.size(), 64u);
  EXPECT_EQ(CertificateServedFor("a.example.org"), exact.fingerprint);
  EXPECT_EQ(CertificateServedFor("b.example.org"), wildcard.fingerprint);

  // The one that ends in five days is warned of; the others are not.
  const std::vector<std::string> warnings = VTLSCertificates::ExpiryWarnings(std::time(nullptr));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("TLS certificate a.example.org (ACME) expires on "), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find(", in 5 days"), std::string::npos) << warnings[0];

  ASSERT_TRUE(VTLSCertificates::RemoveCertificate("*.example.org").ok());
  // Removal deletes both files of the wildcard pair under its "_." stem.
  EXPECT_FALSE(base_.exists("Certificates/_.example.org.pem"));
  EXPECT_FALSE(base_.exists("Certificates/_.example.org.key"));
  EXPECT_EQ(VTLSCertificates::DescribeStored(stored("")).size(), 2u);  // a. and lonely.
}

// certbot replaces the certificate first and the key a moment later: in between, the pair is
// refused and the loaded one stays; once the key follows, the next round takes both.
TEST_F(CertificatesFixture, WatcherWaitsForTheKeyAndRefusesBrokenFiles) {
  // Here the configured default files under live/ are watched; CheckFiles is true only when it
  // took a changed pair.
  const VSelfSignedPEM first = MakePair("mail.example.org");
  base_.write("live/cert.pem", first.certificate);
  base_.write("live/key.pem", first.key);
  SetConfiguredTLSFiles({base_.file("live/cert.pem"), base_.file("live/key.pem"), ""});
  ASSERT_TRUE(VTLSContext::Load().ok());
  EXPECT_EQ(VTLSContext::CertificateFingerprint(), first.fingerprint);
  EXPECT_FALSE(VTLSContext::CheckFiles());  // nothing changed

  // Replaced as certbot does it: a new file renamed over the old one.
  const auto replace = [this](const std::string& name, const std::string& text) {
    // Written beside and renamed over the old file, so the watcher never reads a half-written one.
    base_.write(name + ".new", text);
    std::filesystem::rename(base_.file(name + ".new"), base_.file(name));
  };
  const VSelfSignedPEM renewed = MakePair("mail.example.org");
  replace("live/cert.pem", renewed.certificate);
  // The new certificate does not match the old key, so nothing is taken and the first stays
  // served.
  EXPECT_FALSE(VTLSContext::CheckFiles());
  EXPECT_EQ(VTLSContext::CertificateFingerprint(), first.fingerprint);
  EXPECT_EQ(CertificateServedFor("mail.example.org"), first.fingerprint);
  replace("live/key.pem", renewed.key);
  EXPECT_TRUE(VTLSContext::CheckFiles());
  EXPECT_EQ(CertificateServedFor("mail.example.org"), renewed.fingerprint);

  const VSelfSignedPEM expired = MakePair("mail.example.org", -10 * kDay, -kDay);
  // A chain that is not PEM and a pair that has expired are both refused; the renewed pair stays
  // served.
  for (const auto& [chain, key] : {std::pair{std::string("garbage\n"), renewed.key},
                                   std::pair{expired.certificate, expired.key}}) {
    replace("live/cert.pem", chain);
    replace("live/key.pem", key);
    EXPECT_FALSE(VTLSContext::CheckFiles());
    EXPECT_EQ(CertificateServedFor("mail.example.org"), renewed.fingerprint);
  }
}

}  // namespace

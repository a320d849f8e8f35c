#include "net/VTLSSession.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VFiles.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "net/VNetTestHarness.h"
#include "net/VTLSContext.h"
#include "net/VTLSContext_private.h"
#include "tests/support/VTempBase.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

using nettest::CapturingLog;
using nettest::ScriptedStream;
using nettest::SendAll;
using nettest::SessionRunner;
using Clock = std::chrono::steady_clock;

const std::atomic<bool> kNoAbort{false};

Clock::time_point In(int seconds) {
  return Clock::now() + std::chrono::seconds(seconds);
}

std::string ReadAll(const std::string& path) {
  return ReadWholeFile(path, 1 << 20).value_or("");
}

// One server handshake on `socket` with these PEM texts, outside the server's own context
// (whose loader refuses an expired certificate); the outcome does not matter here.
void ServeOneHandshake(int socket, const std::string& certificatePem, const std::string& keyPem) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  BIO* certificateText =
      BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  BIO* keyText = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* certificate = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
  if (context != nullptr && certificate != nullptr && key != nullptr &&
      SSL_CTX_use_certificate(context, certificate) == 1 &&
      SSL_CTX_use_PrivateKey(context, key) == 1) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, socket);
    (void)SSL_accept(ssl);
    SSL_free(ssl);
  }
  EVP_PKEY_free(key);
  X509_free(certificate);
  BIO_free(keyText);
  BIO_free(certificateText);
  SSL_CTX_free(context);
}

// A server certificate made in a temporary folder and loaded as the server context.
class TLSFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    certificate_ = base_.file("cert.pem");
    key_ = base_.file("key.pem");
    VResult<std::string> made =
        VTLSContext::MakeSelfSignedCertificate("mail.example", certificate_, key_);
    ASSERT_TRUE(made.ok()) << made.status().text();
    fingerprint_ = made.value();
    ASSERT_TRUE(VTLSContext::LoadFiles(certificate_, key_).ok());
  }
  void TearDown() override {
    VTLSContext::Close();
    VTLSContext::SetHandshakeTimeOut(VTLSContext::kDefaultHandshakeTimeOut);
  }

  // The client end of a runner, with TLS started on it by our own wrapper.
  static std::unique_ptr<VTLSSession> StartClient(VSocket& socket) {
    std::unique_ptr<VTLSSession> client = VTLSSession::CreateClient("mail.example");
    if (!client || !client->handshake(socket.get(), In(10), kNoAbort).ok())
      return nullptr;
    return client;
  }
  static std::string ReadLine(VTLSSession& session) {
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\n') {
      if (session.read(&byte, 1, In(10), kNoAbort) != 1)
        break;
      line.push_back(byte);
    }
    return line;
  }

  VTempBase base_;
  std::string certificate_;
  std::string key_;
  std::string fingerprint_;
};

TEST_F(TLSFixture, SelfSignedCertificateLivesLessThan398Days) {
  constexpr long kDay = 24 * 3600;
  EXPECT_FALSE(CertificateExpiresWithin(certificate_, 396 * kDay));
  EXPECT_TRUE(CertificateExpiresWithin(certificate_, 398 * kDay));
  EXPECT_TRUE(CertificateExpiresWithin(base_.file("missing.pem"), 0));
}

// A host name longer than a common name may be is named by the alternative name alone.
TEST_F(TLSFixture, SelfSignedCertificateNamesTheLongestHostName) {
  const std::string label(63, 'l');
  const std::string longest = label + "." + label + "." + label + "." + std::string(62, 'm');
  for (const std::string& name : {std::string("mail.example"), longest}) {
    const std::string path = base_.file("named.pem");
    ASSERT_TRUE(VTLSContext::MakeSelfSignedCertificate(name, path, base_.file("named.key")).ok())
        << name.size();
    EXPECT_TRUE(CertificateNamesHost(path, name)) << name.size();
    EXPECT_FALSE(CertificateNamesHost(path, "other." + name.substr(0, 60))) << name.size();
    ASSERT_TRUE(VTLSContext::LoadFiles(path, base_.file("named.key")).ok());
  }
}

TEST_F(TLSFixture, SelfSignedKeyIsPrivateAndFingerprintIsSHA256) {
  struct stat info {};
  ASSERT_EQ(stat(key_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // 32 bytes as "AB:" groups, the last without a colon.
  EXPECT_EQ(fingerprint_.size(), 32u * 3 - 1) << fingerprint_;
  EXPECT_EQ(VTLSContext::CertificateFingerprint(), fingerprint_);
}

// A line protocol with STARTTLS: whatever the client pipelined behind STARTTLS in the clear
// must not be read as a command after the handshake.
TEST_F(TLSFixture, StartTLSDropsPipelinedPlainInputAndCarriesLinesBothWays) {
  std::vector<std::string> linesAfter;
  std::string description;
  SessionRunner run([&](ScriptedStream& s) {
    if (!s.readResponse(10) || !s.writeData("220 go ahead\r\n", 10) || !s.startTLS())
      return;
    description = s.tlsDescription();
    while (s.readResponse(10)) {
      linesAfter.emplace_back(s.responseLine());
      if (!s.writeData("250 " + std::string(s.responseLine()) + "\r\n", 10))
        return;
    }
  });
  ASSERT_TRUE(run.posted());
  ASSERT_TRUE(SendAll(run.client(), "STARTTLS\r\nRSET\r\n"));
  EXPECT_EQ(nettest::ReceiveLine(run.client()), "220 go ahead\r\n");
  std::unique_ptr<VTLSSession> client = StartClient(run.client());
  ASSERT_TRUE(client);
  // A long line crosses several records and read buffers.
  const std::string large(50000, 'x');
  for (const std::string& line : {std::string("NOOP"), large}) {
    ASSERT_TRUE(client->write((line + "\r\n").data(), line.size() + 2, In(10), kNoAbort).ok());
    EXPECT_TRUE(ReadLine(*client) == "250 " + line + "\r\n") << line.size();
  }
  client->closeNotify();
  run.client().close();
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(linesAfter == (std::vector<std::string>{"NOOP", large})) << linesAfter.size();
  EXPECT_TRUE(description.starts_with("TLSv1.3 ")) << description;
}

struct BadPeerCase {
  const char* name;
  std::string sent;  // instead of a ClientHello; nothing at all for the silent peer
  bool closeAfter;
};

// A peer that sends garbage, stops half-way or says nothing costs its session at most the
// handshake time-out, and the failure is logged at level 3 with its address.
TEST_F(TLSFixture, FailedHandshakeEndsWithinTimeOutAndIsLogged) {
  VTLSContext::SetHandshakeTimeOut(1);
  const BadPeerCase cases[] = {
      {"garbage", "EHLO this is not a ClientHello\r\n", false},
      {"half a record", std::string("\x16\x03\x01\x02\x00\x01", 6), false},
      {"closes at once", "", true},
      {"silent", "", false},
  };
  for (const BadPeerCase& c : cases) {
    CapturingLog log;
    std::atomic<bool> reachedSession{false};
    bool started = true;
    const auto begin = Clock::now();
    SessionRunner run([&](ScriptedStream& s) {
      reachedSession = true;
      started = s.startTLS();
    });
    ASSERT_TRUE(run.posted());
    ASSERT_TRUE(nettest::WaitUntil([&] { return reachedSession.load(); }));
    if (!c.sent.empty()) {
      ASSERT_TRUE(SendAll(run.client(), c.sent));
    }
    if (c.closeAfter)
      run.client().close();
    ASSERT_TRUE(run.finish()) << c.name;
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)) << c.name;
    EXPECT_FALSE(started) << c.name;
    EXPECT_TRUE(log.contains("|3|TLS handshake with %i failed: %s|127.0.0.1|")) << c.name;
  }
}

// The raw library as a client, to try what our own client side never does.
struct RawClient {
  explicit RawClient(int maxVersion) : context(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_max_proto_version(context, maxVersion);
    SSL_CTX_set_min_proto_version(context, 0);
    // Let the old protocols be tried at all: the server has to be the one refusing.
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_cipher_list(context, "ALL:@SECLEVEL=0");
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
  }
  ~RawClient() {
    SSL_SESSION_free(saved);
    SSL_CTX_free(context);
  }
  // Handshake on a fresh connection; true when it succeeded. Keeps the session for later.
  bool connect(int socket, bool* reused = nullptr) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, socket);
    if (saved != nullptr)
      SSL_set_session(ssl, saved);
    const bool ok = SSL_connect(ssl) == 1;
    if (ok) {
      // TLS 1.3 sends its tickets after the handshake: read until the server's line.
      char line[64];
      SSL_read(ssl, line, sizeof line);
      if (reused != nullptr)
        *reused = SSL_session_reused(ssl) == 1;
      SSL_SESSION_free(saved);
      saved = SSL_get1_session(ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    return ok;
  }
  SSL_CTX* context;
  SSL_SESSION* saved = nullptr;
};

TEST_F(TLSFixture, OnlyTLS12AndNewerAreAccepted) {
  VTLSContext::SetHandshakeTimeOut(5);
  struct VersionCase {
    int version;
    bool accepted;
  };
  for (const VersionCase& c :
       {VersionCase{TLS1_VERSION, false}, VersionCase{TLS1_1_VERSION, false},
        VersionCase{TLS1_2_VERSION, true}, VersionCase{TLS1_3_VERSION, true}}) {
    SessionRunner run([](ScriptedStream& s) {
      if (s.startTLS())
        (void)s.writeData("hello\r\n", 10);
    });
    ASSERT_TRUE(run.posted());
    RawClient client(c.version);
    EXPECT_EQ(client.connect(run.client().get()), c.accepted) << std::hex << c.version;
    run.client().close();
    ASSERT_TRUE(run.finish());
  }
}

// The check of an outgoing session's certificate: kRequire ends the handshake on a bad
// certificate, kReport lets it go on, and both tell what was wrong (for the TLS reports). The
// trust file holds the server's own certificate, or another one; the last server's certificate
// has expired.
TEST_F(TLSFixture, ClientCertificateCheckTellsWhatIsWrong) {
  const std::string stranger = base_.file("stranger.pem");
  ASSERT_TRUE(
      VTLSContext::MakeSelfSignedCertificate("ca.example", stranger, base_.file("stranger.key"))
          .ok());
  const std::time_t now = std::time(nullptr);
  VResult<VSelfSignedPEM> expired = MakeSelfSignedPEM("mail.example", now - 3 * 86400, now - 86400);
  ASSERT_TRUE(expired.ok());
  const std::string expiredCertificate = base_.file("expired.pem");
  ASSERT_TRUE(WriteFileAtomically(expiredCertificate, expired.value().certificate).ok());
  using Check = VTLSCertificateCheck;
  using Problem = VTLSCertificateProblem;
  enum class Trust { kOwn, kStranger, kExpired };
  struct Case {
    Trust trust;
    const char* name;
    Check check;
    bool handshakes;
    Problem problem;
  };
  const Case cases[] = {
      {Trust::kOwn, "mail.example", Check::kRequire, true, Problem::kNone},
      {Trust::kOwn, "MAIL.example", Check::kReport, true, Problem::kNone},
      {Trust::kOwn, "other.example", Check::kRequire, false, Problem::kHostMismatch},
      {Trust::kOwn, "other.example", Check::kReport, true, Problem::kHostMismatch},
      {Trust::kStranger, "mail.example", Check::kRequire, false, Problem::kNotTrusted},
      {Trust::kStranger, "mail.example", Check::kReport, true, Problem::kNotTrusted},
      {Trust::kStranger, "other.example", Check::kNone, true, Problem::kNone},
      {Trust::kExpired, "mail.example", Check::kRequire, false, Problem::kExpired},
      {Trust::kExpired, "mail.example", Check::kReport, true, Problem::kExpired},
  };
  for (const Case& c : cases) {
    SetConfiguredTLSFiles(VTLSFileSettings{"", "",
                                           c.trust == Trust::kOwn        ? certificate_
                                           : c.trust == Trust::kStranger ? stranger
                                                                         : expiredCertificate});
    // The loader refuses an expired certificate, so a bare server shows that one.
    auto [clientEnd, serverEnd] = nettest::LoopbackPair();
    ASSERT_TRUE(clientEnd && serverEnd);
    std::thread server([&serverEnd, &c, &expired, this] {
      ServeOneHandshake(
          serverEnd.get(),
          c.trust == Trust::kExpired ? expired.value().certificate : ReadAll(certificate_),
          c.trust == Trust::kExpired ? expired.value().key : ReadAll(key_));
    });
    std::unique_ptr<VTLSSession> client = VTLSSession::CreateClient(c.name, c.check);
    ASSERT_NE(client, nullptr);
    const VStatus shaken = client->handshake(clientEnd.get(), In(10), kNoAbort);
    const std::string what = std::string(c.name) + " check " +
                             std::to_string(static_cast<int>(c.check)) + " trust " +
                             std::to_string(static_cast<int>(c.trust));
    EXPECT_EQ(shaken.ok(), c.handshakes) << what;
    EXPECT_EQ(client->certificateProblem(), c.problem) << what;
    client.reset();
    clientEnd.close();
    server.join();
  }
  SetConfiguredTLSFiles(VTLSFileSettings{});
}

// A client that comes back resumes its session instead of a full handshake, with TLS 1.2
// (session cache or ticket) and TLS 1.3 (ticket).
TEST_F(TLSFixture, ReturningClientResumesItsSession) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    RawClient client(version);
    std::vector<bool> reused;
    for (int round = 0; round < 2; ++round) {
      SessionRunner run([](ScriptedStream& s) {
        if (s.startTLS())
          (void)s.writeData("hello\r\n", 10);
      });
      ASSERT_TRUE(run.posted());
      bool wasReused = false;
      ASSERT_TRUE(client.connect(run.client().get(), &wasReused)) << version;
      reused.push_back(wasReused);
      run.client().close();
      ASSERT_TRUE(run.finish());
    }
    EXPECT_EQ(reused, (std::vector<bool>{false, true})) << std::hex << version;
  }
}

// A new certificate is taken by new sessions only; one already running goes on with its own.
TEST_F(TLSFixture, ReloadKeepsOpenSessions) {
  std::atomic<bool> reloaded{false};
  std::string echoed;
  SessionRunner run([&](ScriptedStream& s) {
    if (!s.startTLS())
      return;
    while (s.readResponse(10)) {
      if (!s.writeData(std::string(s.responseLine()) + "\r\n", 10))
        return;
    }
  });
  ASSERT_TRUE(run.posted());
  std::unique_ptr<VTLSSession> client = StartClient(run.client());
  ASSERT_TRUE(client);
  const std::string newCertificate = base_.file("cert2.pem");
  const std::string newKey = base_.file("key2.pem");
  VResult<std::string> made =
      VTLSContext::MakeSelfSignedCertificate("mail.example", newCertificate, newKey);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(VTLSContext::LoadFiles(newCertificate, newKey).ok());
  EXPECT_EQ(VTLSContext::CertificateFingerprint(), made.value());
  EXPECT_NE(made.value(), fingerprint_);
  ASSERT_TRUE(client->write("still here\r\n", 12, In(10), kNoAbort).ok());
  EXPECT_EQ(ReadLine(*client), "still here\r\n");
  // A key that belongs to another certificate is refused and the loaded one stays.
  EXPECT_FALSE(VTLSContext::LoadFiles(certificate_, newKey).ok());
  EXPECT_EQ(VTLSContext::CertificateFingerprint(), made.value());
  run.client().close();
  ASSERT_TRUE(run.finish());
}

// Without configured files the server makes its own certificate for MailHostName, keeps it
// while it names the name in force, and makes another when the name changes; a configured
// certificate is left alone.
TEST_F(TLSFixture, GeneratedCertificateNamesMailHostName) {
  const std::string savedSettings = SettingsDirectoryName;
  const std::string savedDomain = ServerDomainName;
  SettingsDirectoryName = base_.file("Settings");
  ASSERT_TRUE(std::filesystem::create_directories(SettingsDirectoryName));
  ServerDomainName = "example.test";
  ASSERT_TRUE(SetMailHostName(""));
  const std::string generated =
      base_.file("Settings/" + std::string(VTLSContext::tGeneratedCertificateName));

  ASSERT_TRUE(VTLSContext::Load().ok());
  EXPECT_TRUE(CertificateNamesHost(generated, "example.test"));
  const std::string first = VTLSContext::CertificateFingerprint();
  ASSERT_TRUE(VTLSContext::Load().ok());
  EXPECT_EQ(VTLSContext::CertificateFingerprint(), first);  // kept: it names the host

  ASSERT_TRUE(SetMailHostName("mail.example.test"));
  VTLSContext::HostNameChanged();
  EXPECT_TRUE(CertificateNamesHost(generated, "mail.example.test"));
  EXPECT_FALSE(CertificateNamesHost(generated, "example.test"));
  EXPECT_NE(VTLSContext::CertificateFingerprint(), first);

  // The administrator's files stay as they are, whatever they name.
  SetConfiguredTLSFiles({certificate_, key_, ""});
  ASSERT_TRUE(SetMailHostName("imap.example.test"));
  VTLSContext::HostNameChanged();
  EXPECT_TRUE(CertificateNamesHost(generated, "mail.example.test"));
  ASSERT_TRUE(VTLSContext::Load().ok());
  EXPECT_EQ(VTLSContext::CertificateFingerprint(), fingerprint_);
  EXPECT_FALSE(CertificateNamesHost(certificate_, "imap.example.test"));

  SetConfiguredTLSFiles({});
  ASSERT_TRUE(SetMailHostName(""));
  ServerDomainName = savedDomain;
  SettingsDirectoryName = savedSettings;
}

TEST_F(TLSFixture, NoContextMeansNoTLS) {
  VTLSContext::Close();
  EXPECT_FALSE(VTLSContext::ServerReady());
  bool started = true;
  SessionRunner run([&](ScriptedStream& s) { started = s.startTLS(); });
  ASSERT_TRUE(run.posted());
  ASSERT_TRUE(run.finish());
  EXPECT_FALSE(started);
}

}  // namespace

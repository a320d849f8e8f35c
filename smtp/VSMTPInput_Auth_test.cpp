// STARTTLS and AUTH of the SMTP session, over real TLS on loopback connections.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/VTLSContext.h"
#include "net/VTLSTestClient.h"
#include "smtp/VSMTPInputTestSupport.h"

namespace smtptest {
namespace {

// The SMTP client: a line client whose replies may span several lines.
class VTLSClient : public nettest::TLSLineClient {
 public:
  VTLSClient(std::uint32_t source, std::uint16_t port)
      : TLSLineClient(nettest::ConnectFrom(source, port)) {}
  // One whole reply (up to the line whose code is followed by a blank); "" when none came.
  std::string reply() {
    std::string all;
    for (int lines = 0; lines < 50; ++lines) {
      const std::string line = readLine();
      all += line;
      if (line.size() < 4 || line[3] != '-') {
        break;
      }
    }
    return all;
  }
  std::string command(std::string_view line) {
    return send(std::string(line) + "\r\n") ? reply() : "<send failed>";
  }
};

class VSMTPAuthTest : public VSMTPInputTest {
 protected:
  void SetUp() override {
    VSMTPInputTest::SetUp();
    const std::string certificate = base_.file("cert.pem");
    const std::string key = base_.file("key.pem");
    ASSERT_TRUE(VTLSContext::MakeSelfSignedCertificate(kServerName, certificate, key).ok());
    ASSERT_TRUE(VTLSContext::LoadFiles(certificate, key).ok());
  }
  void TearDown() override {
    VTLSContext::Close();
    VSMTPInputTest::TearDown();
  }
  // Connected, greeted, and (with `tls`) through STARTTLS.
  std::unique_ptr<VTLSClient> connect(std::uint16_t port, bool tls) {
    auto client = std::make_unique<VTLSClient>(kStranger, port);
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->reply().starts_with("220-"));
    if (tls) {
      EXPECT_EQ(client->command("STARTTLS"), "220 Ready to start TLS\r\n");
      EXPECT_TRUE(client->startTLS());
    }
    return client;
  }
  static bool Lists(const std::string& ehlo, std::string_view line) {
    return ehlo.find(line) != std::string::npos;
  }
};

// What EHLO announces depends on the port and on TLS: STARTTLS until TLS is on, AUTH only on
// the submission port under TLS.
TEST_F(VSMTPAuthTest, EHLOOffersSTARTTLSAndAUTHWhereTheyApply) {
  struct Case {
    const char* name;
    bool submission;
    bool tls;
    bool startTLS;
    bool auth;
  };
  const Case cases[] = {
      {"port 25 plain", false, false, true, false},
      {"port 25 TLS", false, true, false, false},
      {"submission plain", true, false, true, false},
      {"submission TLS", true, true, false, true},
  };
  for (const Case& c : cases) {
    auto client = connect(c.submission ? submissionPort_ : port_, c.tls);
    const std::string ehlo = client->command("EHLO client.test");
    EXPECT_EQ(Lists(ehlo, "250-STARTTLS\r\n"), c.startTLS) << c.name << "\n" << ehlo;
    EXPECT_EQ(Lists(ehlo, "250-AUTH PLAIN LOGIN\r\n"), c.auth) << c.name << "\n" << ehlo;
    EXPECT_TRUE(ehlo.ends_with("250 EHLO\r\n")) << c.name;
  }
}

// A command sent in the same packet as STARTTLS was sent in the clear: it is never answered,
// neither before the handshake nor after it.
TEST_F(VSMTPAuthTest, CommandPipelinedBehindSTARTTLSIsDropped) {
  auto client = connect(port_, false);
  EXPECT_TRUE(client->command("EHLO client.test").starts_with("250-"));
  ASSERT_TRUE(client->send("STARTTLS\r\nRSET\r\n"));
  EXPECT_EQ(client->reply(), "220 Ready to start TLS\r\n");
  ASSERT_TRUE(client->startTLS());
  EXPECT_EQ(client->command("NOOP"), "250 OK\r\n");
  // The session forgot the EHLO of before TLS, and TLS cannot start twice.
  EXPECT_EQ(client->command("MAIL FROM:<a@remote.test>"), "503 send HELO or EHLO first\r\n");
  EXPECT_EQ(client->command("STARTTLS"), "503 TLS is already active\r\n");
  EXPECT_EQ(client->command("QUIT"), "221 mail.zelmora.test Zelmora SMTP closing connection\r\n");
}

TEST_F(VSMTPAuthTest, AUTHNeedsTLSOnASubmissionPort) {
  struct Case {
    const char* name;
    std::uint16_t port;
    bool tls;
    const char* reply;
  };
  const Case cases[] = {
      {"port 25", port_, true, "500 Unknown command\r\n"},
      {"submission before STARTTLS", submissionPort_, false,
       "530 Must issue a STARTTLS command first\r\n"},
      {"unknown mechanism", submissionPort_, true, "504 unrecognized authentication mechanism\r\n"},
  };
  for (const Case& c : cases) {
    auto client = connect(c.port, c.tls);
    const char* command =
        std::string_view(c.name) == "unknown mechanism" ? "AUTH CRAM-MD5" : "AUTH PLAIN AGFiAGM=";
    EXPECT_EQ(client->command(command), c.reply) << c.name;
  }
}

TEST_F(VSMTPAuthTest, MalformedOrCancelledAuthResponsesAreRefused) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {{"AUTH PLAIN not*base64"}, {"501 malformed AUTH response\r\n"}},
      {{"AUTH PLAIN", "*"}, {"334 \r\n", "501 authentication cancelled\r\n"}},
      {{"AUTH PLAIN", "YWJj"}, {"334 \r\n", "501 malformed AUTH response\r\n"}},  // "abc"
      {{"AUTH LOGIN", "YWxpY2U=", "*"},
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "501 authentication cancelled\r\n"}},
  };
  for (const Case& c : cases) {
    auto client = connect(submissionPort_, true);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(client->command(c.lines[i]), c.replies[i]) << c.lines[0] << " step " << i;
    }
    // The session goes on.
    EXPECT_EQ(client->command("NOOP"), "250 OK\r\n");
  }
}

// Port 465 speaks TLS from the first byte; its greeting comes only after the handshake.
TEST_F(VSMTPAuthTest, SubmissionsPortStartsWithTLS) {
  VTLSClient client(kStranger, submissionsPort_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.startTLS());
  EXPECT_TRUE(client.reply().starts_with("220-mail.zelmora.test Zelmora SMTP Server"));
  const std::string ehlo = client.command("EHLO client.test");
  EXPECT_TRUE(Lists(ehlo, "250-AUTH PLAIN LOGIN\r\n")) << ehlo;
  EXPECT_FALSE(Lists(ehlo, "STARTTLS")) << ehlo;
}

}  // namespace
}  // namespace smtptest

// Sessions from addresses a loopback test cannot have: "RequireTLSForLogin" refuses a realm
// page of the administrator port on a plain connection from a stranger's network before any
// password is checked, and spares loopback and TLS connections; the account's own page on
// the user port does the same unless "AllowUserLoginWithoutTLS" lets it.

#include "web/VHTTPInput.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "core/VLoginFailure.h"
#include "core/VServer.h"
#include "net/VStreamDispatch.h"
#include "net/VTLSContext.h"
#include "net/VTLSTestClient.h"
#include "web/VHTTP.h"
#include "web/VHTTPAdminInput.h"
#include "web/VHTTPUserInput.h"

namespace {

using nettest::TLSLineClient;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "open sesame";
constexpr char kCredentials[] = "YWxpY2U6b3BlbiBzZXNhbWU=";           // alice:open sesame
const VIPAddress kLoopbackClient = VIPAddress::FromIPv4(0x7F000002);  // 127.0.0.2
const VIPAddress kRemoteClient =
    VIPAddress::FromIPv4(0xC0000209);  // 192.0.2.9, a stranger's network

class VHTTPLoginTLSTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    ServerDomainName = "example.com";
    VAccountHandle account = createAccountWithPassword(kUser, kPassword);
    ASSERT_TRUE(account);
    ASSERT_TRUE(account->grantAccess({VAccount::tMasterAccess}, {}));
    savedDelay_ = VLoginFailure::Delay();
    VLoginFailure::SetDelay(std::chrono::milliseconds(0));
    savedDirectory_ = ApplicationDirectoryName;
    ApplicationDirectoryName = pages_.file("");
    pages_.write("WebAdmin/Denied.html", "denied");
    pages_.write("WebAdmin/Error.html", "no such page");
    pages_.write("WebUser/NeedsTLS.html", "needs TLS");
    pages_.write("WebUser/account.html", "the page of ^A");
    ASSERT_TRUE(VTLSContext::MakeSelfSignedCertificate("mail.example", pages_.file("cert.pem"),
                                                       pages_.file("key.pem"))
                    .ok());
    ASSERT_TRUE(VTLSContext::LoadFiles(pages_.file("cert.pem"), pages_.file("key.pem")).ok());
    // Every listener stays closed: the sessions come through dispatchers of the test.
    VSettings closed;
    closed.addInt(0, VListener::keyMaxInputChannels);
    VSettings settings;
    for (const char* key : {VHTTP::keyAdminListener, VHTTP::keyUserListener,
                            VHTTP::keyAdminTLSListener, VHTTP::keyUserTLSListener}) {
      settings.addSubOptions(closed, key);
    }
    settings.addBoolean(true, VHTTP::keyRequireTLSForLogin);
    http_ = std::make_unique<VHTTP>();
    ASSERT_TRUE(http_->setSettings(&settings));
    settings_ = settings;
  }
  void TearDown() override {
    for (auto& dispatcher : dispatchers_) {
      dispatcher->close();
    }
    dispatchers_.clear();
    if (http_) {
      http_->close();
    }
    VTLSContext::Close();
    ApplicationDirectoryName = savedDirectory_;
    VLoginFailure::SetDelay(savedDelay_);
    VAccountsTest::TearDown();
  }

  // The status line of the answer to a realm page asked for with the user's credentials
  // from `remote`, over TLS from the first byte when `implicitTLS`.
  std::string statusLine(const VIPAddress& remote, bool implicitTLS, bool userPort = false) {
    auto dispatcher =
        std::make_unique<VStreamDispatch>(http_.get(), [userPort]() -> std::unique_ptr<VStream> {
          if (userPort) {
            return std::make_unique<VHTTPUserInput>();
          }
          return std::make_unique<VHTTPAdminInput>();
        });
    dispatcher->setMaxStreams(1);
    dispatcher->setImplicitTLS(implicitTLS);
    auto [client, server] = nettest::LoopbackPair();
    EXPECT_TRUE(dispatcher->putJobSocket(std::move(server), remote));
    dispatchers_.push_back(std::move(dispatcher));
    TLSLineClient session(std::move(client));
    if (implicitTLS) {
      EXPECT_TRUE(session.startTLS());
    }
    EXPECT_TRUE(session.send(std::string("GET ") +
                             (userPort ? "/account/" : "/Settings/None.html") +
                             " HTTP/1.0\r\nAuthorization: Basic " + kCredentials + "\r\n\r\n"));
    return session.readLine();
  }

  VTempBase pages_;
  VSettings settings_;
  std::unique_ptr<VHTTP> http_;
  std::vector<std::unique_ptr<VStreamDispatch>> dispatchers_;
  std::chrono::milliseconds savedDelay_{0};
  std::string savedDirectory_;
};

TEST_F(VHTTPLoginTLSTest, RequireTLSForLoginRefusesPlainLoginsFromAfar) {
  struct Case {
    const char* name;
    VIPAddress remote;
    bool implicitTLS;
    const char* status;
  };
  // A page that is not there is the answer of a login that got through.
  const Case cases[] = {
      {"plain from afar", kRemoteClient, false, "HTTP/1.0 403 Forbidden\r\n"},
      {"plain from loopback", kLoopbackClient, false, "HTTP/1.0 404 Not found\r\n"},
      {"TLS from afar", kRemoteClient, true, "HTTP/1.0 404 Not found\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLine(c.remote, c.implicitTLS), c.status) << c.name;
  }
}

TEST_F(VHTTPLoginTLSTest, UserPageAsksForTLSFromAfarUnlessAllowed) {
  struct Case {
    const char* name;
    VIPAddress remote;
    bool implicitTLS;
    bool allowPlain;
    const char* status;
  };
  const Case cases[] = {
      {"plain from afar", kRemoteClient, false, false, "HTTP/1.0 403 Forbidden\r\n"},
      {"plain from loopback", kLoopbackClient, false, false, "HTTP/1.0 200 OK\r\n"},
      {"TLS from afar", kRemoteClient, true, false, "HTTP/1.0 200 OK\r\n"},
      {"plain from afar, allowed", kRemoteClient, false, true, "HTTP/1.0 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    VSettings settings = settings_;
    settings.addBoolean(c.allowPlain, VHTTP::keyAllowUserLoginWithoutTLS);
    // Without "RequireTLSForLogin" too: the user page has its own rule.
    settings.addBoolean(false, VHTTP::keyRequireTLSForLogin);
    ASSERT_TRUE(http_->setSettings(&settings));
    EXPECT_EQ(statusLine(c.remote, c.implicitTLS, true), c.status) << c.name;
  }
}

}  // namespace

// TLS of the mailbox-access sessions: POP3 STLS, IMAP STARTTLS, "RequireTLSForLogin" and the
// ports of implicit TLS, over real TLS on loopback connections.

#include "access/VAccessModule.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/VIMAP.h"
#include "access/VIMAPInput.h"
#include "access/VPOP.h"
#include "access/VPOPInput.h"
#include "access/VPWD.h"
#include "accounts/VAccount.h"
#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"
#include "core/VLoginFailure.h"
#include "core/VServer.h"
#include "net/VTLSContext.h"
#include "net/VTLSTestClient.h"
#include "tests/support/VTempBase.h"

namespace {

using nettest::TLSLineClient;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "open sesame";
const VIPAddress kLoopbackClient = VIPAddress::FromIPv4(0x7F000002);  // 127.0.0.2
const VIPAddress kRemoteClient =
    VIPAddress::FromIPv4(0xC0000209);  // 192.0.2.9, a stranger's network

class VAccessTLSTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    ServerDomainName = "example.com";
    VAccountHandle account = createAccountWithPassword(kUser, kPassword);
    ASSERT_TRUE(account);
    savedDelay_ = VLoginFailure::Delay();
    VLoginFailure::SetDelay(std::chrono::milliseconds(0));
    ASSERT_TRUE(VTLSContext::MakeSelfSignedCertificate("mail.example", tls_.file("cert.pem"),
                                                       tls_.file("key.pem"))
                    .ok());
    ASSERT_TRUE(VTLSContext::LoadFiles(tls_.file("cert.pem"), tls_.file("key.pem")).ok());
  }
  void TearDown() override {
    for (auto& dispatcher : dispatchers_) {
      dispatcher->close();
    }
    dispatchers_.clear();
    if (pop_) {
      pop_->close();
    }
    if (imap_) {
      imap_->close();
    }
    VTLSContext::Close();
    VLoginFailure::SetDelay(savedDelay_);
    VAccountsTest::TearDown();
  }

  // The module of the protocol (its own listeners stay closed) with "RequireTLSForLogin".
  VAccessModule& module(bool imap, bool requireTLS) {
    std::unique_ptr<VAccessModule>& slot = imap ? imap_ : pop_;
    if (!slot) {
      if (imap) {
        slot = std::make_unique<VIMAP>(0, [] { return std::make_unique<VIMAPInput>(); });
      } else {
        slot = std::make_unique<VPOP>(0, [] { return std::make_unique<VPOPInput>(); });
      }
    }
    VSettings settings;
    settings.addBoolean(requireTLS, VAccessModule::keyRequireTLSForLogin);
    EXPECT_TRUE(slot->setSettings(&settings));
    return *slot;
  }

  // A session of the protocol from `remote`, its greeting read (after the handshake when
  // `implicitTLS`).
  std::unique_ptr<TLSLineClient> connect(bool imap, bool requireTLS, const VIPAddress& remote,
                                         bool implicitTLS = false) {
    VAccessModule& owner = module(imap, requireTLS);
    auto dispatcher =
        std::make_unique<VStreamDispatch>(&owner, [imap]() -> std::unique_ptr<VStream> {
          if (imap) {
            return std::make_unique<VIMAPInput>();
          }
          return std::make_unique<VPOPInput>();
        });
    // Room for more sessions than one test keeps: the IMAP module counts the sessions that
    // have not logged in across its dispatchers, and the server may not yet have seen an
    // earlier case's client go when the next one connects.
    dispatcher->setMaxStreams(8);
    dispatcher->setImplicitTLS(implicitTLS);
    auto [client, server] = nettest::LoopbackPair();
    EXPECT_TRUE(dispatcher->putJobSocket(std::move(server), remote));
    dispatchers_.push_back(std::move(dispatcher));
    auto session = std::make_unique<TLSLineClient>(std::move(client));
    if (implicitTLS) {
      EXPECT_TRUE(session->startTLS());
    }
    greeting_ = session->readLine();
    return session;
  }

  VTempBase tls_;
  std::unique_ptr<VAccessModule> pop_;
  std::unique_ptr<VAccessModule> imap_;
  std::vector<std::unique_ptr<VStreamDispatch>> dispatchers_;
  std::string greeting_;
  std::chrono::milliseconds savedDelay_{0};
};

TEST_F(VAccessTLSTest, POPOffersSTLSAndLogsInOverIt) {
  auto client = connect(false, false, kRemoteClient);
  ASSERT_TRUE(greeting_.starts_with("+OK Zelmora POP3")) << greeting_;
  client->send("CAPA\r\n");
  const std::string capabilities = client->readUntil(".");
  EXPECT_NE(capabilities.find("\r\nSTLS\r\n"), std::string::npos) << capabilities;
  // USER before STLS is forgotten by it; PASS then has no user.
  EXPECT_TRUE(client->command("USER nobody").starts_with("+OK"));
  ASSERT_TRUE(client->send("STLS\r\nNOOP\r\n"));
  EXPECT_EQ(client->readLine(), "+OK Begin TLS negotiation\r\n");
  ASSERT_TRUE(client->startTLS());
  // The first answer under TLS is CAPA's: the NOOP sent in the clear was dropped.
  client->send("CAPA\r\n");
  const std::string afterTLS = client->readUntil(".");
  EXPECT_TRUE(afterTLS.starts_with("+OK Capability list follows\r\n")) << afterTLS;
  EXPECT_EQ(afterTLS.find("STLS"), std::string::npos);
  EXPECT_EQ(client->command("STLS"), "-ERR TLS is already active\r\n");
  EXPECT_TRUE(client->command(std::string("USER ") + kUser).starts_with("+OK"));
  EXPECT_TRUE(client->command(std::string("PASS ") + kPassword).starts_with("+OK 0 messages"));
  EXPECT_TRUE(client->command("QUIT").starts_with("+OK"));
}

TEST_F(VAccessTLSTest, IMAPOffersSTARTTLSAndDropsWhatWasPipelinedBehindIt) {
  auto client = connect(true, false, kRemoteClient);
  ASSERT_TRUE(greeting_.starts_with("* OK Zelmora IMAP")) << greeting_;
  client->send("a CAPABILITY\r\n");
  EXPECT_EQ(client->readUntil("a "), std::string("* CAPABILITY ") + VIMAPInput::tCapabilities +
                                         " " + VIMAPInput::tExtensionCapabilities +
                                         VIMAPInput::tSyncCapabilities +
                                         " AUTH=PLAIN STARTTLS\r\na OK completed\r\n");
  // "b" was sent in the clear behind STARTTLS: it must get no answer at all.
  ASSERT_TRUE(client->send("s STARTTLS\r\nb LOGIN alice \"open sesame\"\r\n"));
  EXPECT_EQ(client->readLine(), "s OK Begin TLS negotiation now\r\n");
  ASSERT_TRUE(client->startTLS());
  client->send("c CAPABILITY\r\n");
  EXPECT_EQ(client->readUntil("c "), std::string("* CAPABILITY ") + VIMAPInput::tCapabilities +
                                         " " + VIMAPInput::tExtensionCapabilities +
                                         VIMAPInput::tSyncCapabilities +
                                         " AUTH=PLAIN\r\nc OK completed\r\n");
  client->send("d LOGIN alice \"open sesame\"\r\n");
  EXPECT_EQ(client->readUntil("d "), "d OK completed\r\n");
}

// With "RequireTLSForLogin" no password is taken in the clear from a stranger's network; a
// loopback client and a client under TLS log in as before.
TEST_F(VAccessTLSTest, RequireTLSForLoginRefusesPlainLoginsFromAfar) {
  struct Case {
    const char* name;
    bool imap;
    VIPAddress remote;
    bool implicitTLS;
    bool refused;
  };
  const Case cases[] = {
      {"POP remote plain", false, kRemoteClient, false, true},
      {"POP loopback plain", false, kLoopbackClient, false, false},
      {"POP remote TLS port", false, kRemoteClient, true, false},
      {"IMAP remote plain", true, kRemoteClient, false, true},
      {"IMAP loopback plain", true, kLoopbackClient, false, false},
      {"IMAP remote TLS port", true, kRemoteClient, true, false},
  };
  for (const Case& c : cases) {
    auto client = connect(c.imap, true, c.remote, c.implicitTLS);
    if (c.imap) {
      client->send("a CAPABILITY\r\n");
      const std::string capabilities = client->readUntil("a ");
      EXPECT_EQ(capabilities.find("LOGINDISABLED") != std::string::npos, c.refused)
          << c.name << "\n"
          << capabilities;
      client->send("b LOGIN alice \"open sesame\"\r\n");
      const std::string reply = client->readUntil("b ");
      EXPECT_EQ(reply,
                c.refused ? "b NO [PRIVACYREQUIRED] login requires TLS\r\n" : "b OK completed\r\n")
          << c.name;
    } else {
      client->send("CAPA\r\n");
      const std::string capabilities = client->readUntil(".");
      EXPECT_EQ(capabilities.find("\r\nUSER\r\n") == std::string::npos, c.refused) << c.name << "\n"
                                                                                   << capabilities;
      for (const char* command : {"USER alice", "APOP alice 0123456789abcdef"}) {
        const std::string reply = client->command(command);
        if (c.refused) {
          EXPECT_EQ(reply, "-ERR [AUTH] login requires TLS: use STLS\r\n") << c.name;
        } else {
          EXPECT_FALSE(reply.starts_with("-ERR [AUTH] login requires TLS")) << c.name;
        }
      }
    }
  }
}

// Every access module, the password server included, has a TLS port without any setting, so
// a client elsewhere never has to send a password in the clear.
TEST_F(VAccessTLSTest, EveryAccessModuleHasATLSPortByDefault) {
  const bool systemPorts = CanUseSystemPorts();
  struct Case {
    const char* name;
    std::unique_ptr<VModule> (*create)();
    std::uint16_t tlsPort;
  };
  const Case cases[] = {
      {"POP", &VPOP::Create, systemPorts ? VPOP::kTLSPortNumber : VPOP::kAlternateTLSPortNumber},
      {"IMAP", &VIMAP::Create,
       systemPorts ? VIMAP::kTLSPortNumber : VIMAP::kAlternateTLSPortNumber},
      {"PWD", &VPWD::Create, 9106},
  };
  for (const Case& c : cases) {
    std::unique_ptr<VModule> created = c.create();
    auto* module = dynamic_cast<VAccessModule*>(created.get());
    ASSERT_NE(module, nullptr) << c.name;
    EXPECT_EQ(module->tlsListener().portNumber(), c.tlsPort) << c.name;
  }
}

TEST_F(VAccessTLSTest, SettingsKeepTheTLSListenerAndTheSwitch) {
  VAccessModule& pop = module(false, true);
  EXPECT_TRUE(pop.requireTLSForLogin());
  VSettings settings;
  VSettings listener;
  listener.addInt(nettest::FreeLoopbackPort(), VListener::keyPortNumber);
  listener.addString("127.0.0.1", VListener::keyAddress);
  settings.addSubOptions(listener, VAccessModule::keyTLSListener);
  ASSERT_TRUE(pop.setSettings(&settings));
  EXPECT_FALSE(pop.requireTLSForLogin());  // absent: off
  EXPECT_TRUE(nettest::WaitUntil([&] { return pop.tlsListener().isListening(); }));
  const std::optional<VSettings> back = pop.getSettings();
  ASSERT_TRUE(back);
  const VSettings* stored = nullptr;
  ASSERT_TRUE(back->getSubOptions(stored, VAccessModule::keyTLSListener) && stored != nullptr);
  EXPECT_TRUE(stored->contains(VListener::keyPortNumber));
  VSettings bad;
  bad.addString("not a dictionary", VAccessModule::keyTLSListener);
  EXPECT_FALSE(pop.setSettings(&bad));
}

}  // namespace

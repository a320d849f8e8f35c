#include "smtp/VSMTPOutput.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "auth/VIPLists.h"
#include "core/VSettings.h"
#include "queue/VHost.h"
#include "queue/VMessage.h"
#include "queue/VTempFile.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPRelays.h"
#include "tests/support/VTempBase.h"

// Reaches the channel's dialogue steps without a relay: the channel talks over one end of a
// socket pair and the test reads the other.
struct VSMTPOutputTestAccess {
  static bool sendMessageBody(VSMTPOutput& output, messageBatch& batch) {
    output.theBatch_ = &batch;
    const bool sent = output.sendMessageBody();
    output.theBatch_ = nullptr;
    return sent;
  }
  static void connect(VSMTPOutput& output, int descriptor) {
    output.setSocket(VSocket(descriptor));
  }
};

namespace {

using Access = VSMTPOutputTestAccess;

TEST(VSMTPOutputReportTest, FillsEveryCodeAndLeavesTheAddressCode) {
  struct Case {
    std::string_view pattern;
    std::string_view expected;
  };
  const Case cases[] = {
      {"message relayed to '^0'^1 via '^2' relay '^5'",
       "message relayed to '^0'\r\n via 'remote.test' relay 'mx.remote.test'"},
      {"address ^0 rejected:^1 host ^2 says:^1 ^3",
       "address ^0 rejected:\r\n host remote.test says:\r\n 550 no such user"},
      {"host ^2 relay ^5: ^4", "host remote.test relay mx.remote.test: no relays found"},
      {"^4^4", "no relays foundno relays found"},
      {"unknown ^9 code and a lone ^", "unknown ^9 code and a lone ^"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VSMTPOutput::FillReport(c.pattern, "remote.test", "550 no such user",
                                      "no relays found", "mx.remote.test"),
              c.expected)
        << c.pattern;
  }
}

TEST(VSMTPOutputGreetingTest, ESMTPCountsOnlyWhenTwoMoreCharactersFollow) {
  struct Case {
    std::string_view line;
    bool announces;
  };
  const Case cases[] = {
      {"220 ESMTP is spoken here.", true},
      {"220-mx.remote.test ESMTP ready", true},
      {"220 mx.remote.test ESMTP", false},   // the word ends the line
      {"220 mx.remote.test ESMTP.", false},  // one character is not enough
      {"220 mx.remote.test ESMTP!!", true},
      {"220 mx.remote.test esmtp ready", false},  // letter case counts
      {"220 mx.remote.test SMTP ready", false},
      {"ESMTP ready now", false},  // the code's place is never searched
      {"220", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VSMTPOutput::GreetingAnnouncesESMTP(c.line), c.announces) << c.line;
  }
}

// The reply times of RFC 5321 4.5.3.2 at the default, and the same shares of a shorter one.
TEST(VSMTPOutputReplyTimeTest, SharesFollowTheRFCTimes) {
  using W = VSMTPOutput::VReplyWait;
  using std::chrono::milliseconds;
  const std::pair<W, std::int64_t> cases[] = {{W::kGreeting, 300},
                                              {W::kCommand, 300},
                                              {W::kDataStart, 120},
                                              {W::kDataBlock, 180},
                                              {W::kDataEnd, 600}};
  for (const auto& [wait, seconds] : cases) {
    EXPECT_EQ(VSMTPOutput::ReplyTime(wait, 300), milliseconds(seconds * 1000));
    EXPECT_EQ(VSMTPOutput::ReplyTime(wait, 5), milliseconds(seconds * 1000 / 60));
  }
  EXPECT_EQ(VSMTPOutput::ReplyTime(W::kCommand, 0), milliseconds(1000));
}

TEST(VSMTPOutputRequireTLSTest, DomainListNamesWholeNamesOnly) {
  const std::string_view list = " secure.test,Bank.Test  partner.test.,";
  EXPECT_TRUE(VSMTPOutput::DomainListNames(list, "secure.test"));
  EXPECT_TRUE(VSMTPOutput::DomainListNames(list, "bank.test"));
  EXPECT_TRUE(VSMTPOutput::DomainListNames(list, "PARTNER.test"));
  EXPECT_FALSE(VSMTPOutput::DomainListNames(list, "sub.secure.test"));
  EXPECT_FALSE(VSMTPOutput::DomainListNames(list, "test"));
  EXPECT_FALSE(VSMTPOutput::DomainListNames(list, ""));
  EXPECT_FALSE(VSMTPOutput::DomainListNames("", "secure.test"));
}

// An enforced MTA-STS policy beats "RequireTLSDomains"; one in mode testing never weakens it.
TEST(VSMTPOutputRequireTLSTest, RelayPolicyFromMTASTSAndRequireTLSDomains) {
  using K = VRelayTLSKind;
  using M = VMTASTSPolicyMode;
  struct Case {
    M mode;
    bool required;
    K expected;
  };
  const Case cases[] = {
      {M::kNone, false, K::kOpportunistic},    {M::kNone, true, K::kRequired},
      {M::kTesting, false, K::kMTASTSTesting}, {M::kTesting, true, K::kRequired},
      {M::kEnforce, false, K::kMTASTSEnforce}, {M::kEnforce, true, K::kMTASTSEnforce},
  };
  for (const Case& c : cases) {
    const K kind = VSMTPOutput::ChooseRelayTLSKind(c.mode, c.required);
    EXPECT_EQ(kind, c.expected) << MTASTSPolicyModeName(c.mode) << " " << c.required;
    VRelayTLSPolicy policy;
    policy.kind = kind;
    EXPECT_EQ(policy.tlsMandatory(), c.mode == M::kEnforce || c.required);
  }
}

TEST(VSMTPRelaysTest, SplitHostAndPortTakesAPortAfterTheLastColon) {
  using Split = std::optional<std::pair<std::string, std::uint16_t>>;
  struct Case {
    std::string_view text;
    Split expected;
  };
  const Case cases[] = {
      {"mail.provider.example", Split{{"mail.provider.example", 25}}},
      {"127.0.0.6:2525", Split{{"127.0.0.6", 2525}}},
      {"relay.test:1", Split{{"relay.test", 1}}},
      {"relay.test:65535", Split{{"relay.test", 65535}}},
      {"[192.0.2.1]", Split{{"[192.0.2.1]", 25}}},
      {"[192.0.2.1]:587", Split{{"[192.0.2.1]", 587}}},
      {"[IPv6:2001:db8::1]", Split{{"[IPv6:2001:db8::1]", 25}}},
      {"[IPv6:2001:db8::1]:587", Split{{"[IPv6:2001:db8::1]", 587}}},
      {"[2001:db8::1]:587", Split{{"[2001:db8::1]", 587}}},
      {"2001:db8::1", Split{{"2001:db8::1", 25}}},  // a bare IPv6 address has no port
      {"::1", Split{{"::1", 25}}},
      {"relay.test:0", std::nullopt},
      {"relay.test:65536", std::nullopt},
      {"relay.test:123456", std::nullopt},
      {"relay.test:", std::nullopt},
      {":25", std::nullopt},
      {"relay.test:2x5", std::nullopt},
      {"relay.test:-25", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitHostAndPort(c.text, 25), c.expected) << c.text;
  }
}

// Which addresses of a relay are tried, in what order, for each "RelayAddressOrder" and each
// kind of host: A records only, AAAA records only, or both (answer order kept per family).
TEST(VSMTPRelaysTest, AddressOrderFollowsTheSetting) {
  const std::vector<VIPAddress> v4 = {*VIPAddress::Parse("192.0.2.1"),
                                      *VIPAddress::Parse("192.0.2.2")};
  const std::vector<VIPAddress> v6 = {*VIPAddress::Parse("2001:db8::2"),
                                      *VIPAddress::Parse("2001:db8::1")};
  // Both families as searchIPAddresses gives them, and mixed as another source might.
  const std::vector<VIPAddress> both = {v4[0], v4[1], v6[0], v6[1]};
  const std::vector<VIPAddress> mixed = {v6[0], v4[0], v6[1], v4[1]};
  auto text = [](const std::vector<VIPAddress>& addresses) {
    std::string joined;
    for (const VIPAddress& address : addresses) {
      joined += address.text() + " ";
    }
    return joined;
  };
  struct Case {
    std::string_view order;
    const std::vector<VIPAddress>& host;
    std::string_view tried;
  };
  const Case cases[] = {
      {"IPv4 first", v4, "192.0.2.1 192.0.2.2 "},
      {"IPv4 first", v6, "2001:db8::2 2001:db8::1 "},
      {"IPv4 first", both, "192.0.2.1 192.0.2.2 2001:db8::2 2001:db8::1 "},
      {"IPv4 first", mixed, "192.0.2.1 192.0.2.2 2001:db8::2 2001:db8::1 "},
      {"IPv6 first", v4, "192.0.2.1 192.0.2.2 "},
      {"IPv6 first", v6, "2001:db8::2 2001:db8::1 "},
      {"IPv6 first", both, "2001:db8::2 2001:db8::1 192.0.2.1 192.0.2.2 "},
      {"ipv6 FIRST", mixed, "2001:db8::2 2001:db8::1 192.0.2.1 192.0.2.2 "},
      {"IPv4 only", v4, "192.0.2.1 192.0.2.2 "},
      {"IPv4 only", v6, ""},
      {"IPv4 only", both, "192.0.2.1 192.0.2.2 "},
  };
  for (const Case& c : cases) {
    const std::optional<VRelayAddressOrder> order = ParseRelayAddressOrder(c.order);
    ASSERT_TRUE(order) << c.order;
    EXPECT_EQ(text(OrderRelayAddresses(c.host, *order)), c.tried)
        << c.order << ": " << text(c.host);
  }
  for (std::string_view bad : {"", "IPv6 only", "IPv4", "IPv4  first", "IPv4 first "}) {
    EXPECT_FALSE(ParseRelayAddressOrder(bad)) << bad;
  }
}

// Who counts as a trusted host for relaying, by address: the machine itself in either family,
// nobody else by default (the client lists are empty).
TEST(VSMTPRelaysTest, TrustedHostAddresses) {
  const struct {
    const char* address;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},        {"::1", true}, {"192.0.2.1", false}, {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},  // a mapped address is the IPv4 host
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VIPLists::isTrustedAddress(*VIPAddress::Parse(c.address)), c.trusted) << c.address;
  }
}

TEST(VSMTPOutputSettingsTest, RefusesValuesOutOfRangeAndKeepsTheOthers) {
  struct Case {
    std::string_view key;
    std::string_view value;
    std::optional<std::string_view> stored;  // as the settings file then holds it; none: refused
  };
  const Case cases[] = {
      {VSMTPOutput::keyRelayPort, "2525", "2525"},
      {VSMTPOutput::keyRelayPort, "0", std::nullopt},
      {VSMTPOutput::keyRelayPort, "65536", std::nullopt},
      {VSMTPOutput::keyConnectTimeout, "1", "1s"},
      {VSMTPOutput::keyConnectTimeout, "0", std::nullopt},
      {VSMTPOutput::keyChannelsPerHost, "11", std::nullopt},
      {VSMTPOutput::keyStartParallel, "14", std::nullopt},
      {VSMTPOutput::keyWakeupInterval, "14", std::nullopt},
      {VSMTPOutput::keyDelayFailedRecipient, "1", "1s"},
      {VSMTPOutput::keyBackupServer, "backup.test:2525", "backup.test:2525"},
      {VSMTPOutput::keyBackupServer, "backup.test", "backup.test"},
      {VSMTPOutput::keyBackupServer, "backup.test:0", std::nullopt},
      {VSMTPOutput::keyBackupServer, ":25", std::nullopt},
      {VSMTPOutput::keyBackupServer, "[IPv6:::1]:2525", "[IPv6:::1]:2525"},
      {VSMTPOutput::keyRelayAddressOrder, "IPv6 first", "IPv6 first"},
      {VSMTPOutput::keyRelayAddressOrder, "ipv4 ONLY", "IPv4 only"},
      {VSMTPOutput::keyRelayAddressOrder, "IPv6 only", std::nullopt},
      {VSMTPOutput::keyRelayAddressOrder, "first", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value));
    VSMTPOutput::resetSettings();
    VSettings before;
    VSMTPOutput::getSettings(before);
    VSettings settings;
    settings.addString(c.value, c.key);
    EXPECT_EQ(VSMTPOutput::setSettings(&settings), c.stored.has_value());
    VSettings after;
    VSMTPOutput::getSettings(after);
    std::string stored;
    ASSERT_TRUE(after.getString(stored, 300, c.key));
    if (c.stored) {
      EXPECT_EQ(stored, *c.stored);
    } else {
      std::string previous;
      ASSERT_TRUE(before.getString(previous, 300, c.key));
      EXPECT_EQ(stored, previous);  // a refused dictionary changes nothing
    }
  }
  VSMTPOutput::resetSettings();
}

// A channel with a queue file and a socket pair: what sendMessageBody puts on the wire.
class VSMTPOutputTransferTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kFileID = 20001;
  static constexpr std::string_view kEnvelope =
      "P I 05-03-1998 14:07:09 0000 ____ ____ <a@b>\r\n\r\n";

  void SetUp() override {
    ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
    VMessage::init();
    module_ = VSMTP::Create();
    ASSERT_NE(module_, nullptr);
    output_ = std::make_unique<VSMTPOutput>(static_cast<VSMTP&>(*module_));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Access::connect(*output_, pair[0]);
    peer_ = pair[1];
  }
  void TearDown() override {
    output_.reset();
    if (peer_ >= 0) {
      ::close(peer_);
    }
    module_->close();
    module_.reset();
    VMessage::close();
    VTempFile::stopCreating();
    VTempFile::close();
  }

  // Sends `text` stored in a queue file whose recorded size is `text` plus `missing` bytes
  // (bytes the file lost after it was read in). Returns the result and what arrived.
  std::pair<bool, std::string> transfer(std::string_view text, std::size_t missing = 0) {
    base_.write("Queue/" + std::to_string(kFileID) + ".msg",
                std::string(kEnvelope) + std::string(text));
    auto message = VMessage::create(kFileID);
    message->setMessageOffset(kEnvelope.size());
    message->setFileSize(kEnvelope.size() + text.size() + missing);
    messageBatch batch;
    batch.theMessage = message;
    // The peer reads while the text is sent: it may be larger than the socket's buffer.
    std::string wire;
    std::thread reader([this, &wire] {
      char buffer[8192];
      for (ssize_t got; (got = ::read(peer_, buffer, sizeof buffer)) > 0;) {
        wire.append(buffer, static_cast<std::size_t>(got));
      }
    });
    const bool sent = Access::sendMessageBody(*output_, batch);
    output_.reset();  // closes our end, so the reader sees the end
    reader.join();
    return {sent, wire};
  }

  // Lines of 'f' with CR LF, exactly `length` bytes (at least 2).
  static std::string Filler(std::size_t length) {
    std::string lines;
    while (length > 0) {
      std::size_t size = std::min<std::size_t>(length, 80);
      if (length - size == 1) {
        --size;
      }
      lines += std::string(size - 2, 'f') + "\r\n";
      length -= size;
    }
    return lines;
  }

  VTempBase base_;
  std::unique_ptr<VModule> module_;
  std::unique_ptr<VSMTPOutput> output_;
  int peer_ = -1;
};

TEST_F(VSMTPOutputTransferTest, TextEndsWithOneLineEndAndTheDot) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string wire;
  };
  // Block boundaries: a dotted line starts the second block read from the file, and the third
  // block starts between the CR and the LF of a line end.
  constexpr std::size_t kBlock = VSMTPOutput::kFileBufferSize;
  const std::string first = Filler(kBlock);
  const std::string second = Filler(2 * kBlock - 1 - 1 - (first.size() + 15));
  const std::string blocks = first + ".second block\r\n" + second + "x\r\n.\r\nend";
  const std::string blocksWire = first + "..second block\r\n" + second + "x\r\n..\r\nend\r\n.\r\n";
  ASSERT_EQ(blocks.substr(kBlock, 2), ".s");
  ASSERT_EQ(blocks.substr(2 * kBlock - 1, 2), "\r\n");
  const Case cases[] = {
      {"complete last line", "Subject: s\r\n\r\nbody\r\n", "Subject: s\r\n\r\nbody\r\n.\r\n"},
      {"no final line end", "Subject: s\r\n\r\nbody", "Subject: s\r\n\r\nbody\r\n.\r\n"},
      {"leading dots doubled", ".one\r\n..two\r\n.\r\nmid.dle\r\n",
       "..one\r\n...two\r\n..\r\nmid.dle\r\n.\r\n"},
      {"a dot first and last without line end", ".", "..\r\n.\r\n"},
      {"bare line ends", "a\rb\nc\r", "a\r\nb\r\nc\r\n.\r\n"},
      {"empty text", "", ".\r\n"},
      {"across blocks", blocks, blocksWire},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto [sent, wire] = transfer(c.text);
    EXPECT_TRUE(sent);
    EXPECT_EQ(wire, c.wire);
  }
}

TEST_F(VSMTPOutputTransferTest, TextCutShortNeverGetsTheDot) {
  const std::string text = "Subject: s\r\n\r\n" + Filler(10000);
  const auto [sent, wire] = transfer(text, 5000);
  EXPECT_FALSE(sent);
  // What was read may have gone out; no end of the text and no abort notice follow it.
  EXPECT_EQ(wire, text.substr(0, wire.size()));
  EXPECT_EQ(wire.find("ABORTED"), std::string::npos);
  EXPECT_EQ(wire.find("\r\n.\r\n"), std::string::npos);
}

TEST_F(VSMTPOutputTransferTest, MissingQueueFileSendsNothing) {
  auto message = VMessage::create(kFileID + 1);
  message->setMessageOffset(10);
  message->setFileSize(100);
  messageBatch batch;
  batch.theMessage = message;
  EXPECT_FALSE(Access::sendMessageBody(*output_, batch));
  output_.reset();
  char byte = 0;
  EXPECT_EQ(::read(peer_, &byte, 1), 0);
}

}  // namespace

// The SMTP server's decisions on senders and recipients, from each kind of client.

#include "smtp/VSMTPInput.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/VMessage.h"
#include "queue/VMessageSigner.h"
#include "queue/VQueueFlow.h"
#include "smtp/VSMTPInputTestSupport.h"

namespace {

using namespace smtptest;  // NOLINT: test file only

// Signs whatever it is asked to: a field that counts the body bytes it saw, and the header
// blocks it was given.
class VCountingSigner : public VMessageSigner {
 public:
  // One signature per message: addBody adds up the body bytes it is fed, and finish turns the
  // total into a field zero-padded to four digits. For example, 12 bytes give "X-Signed:
  // 0012\r\n", the same length as the placeholder for any count of up to four digits.
  class Signature : public VMessageSignature {
   public:
    const std::string& placeholder() const override { return placeholder_; }
    // The count covers only the bytes the server feeds in, so it shows whether the body was signed
    // after dot-unstuffing.
    void addBody(std::string_view bytes) override { size_ += bytes.size(); }
    VResult<std::string> finish() override {
      std::string count = std::to_string(size_);
      return "X-Signed: " + std::string(4 - count.size(), '0') + count + "\r\n";
    }

   private:
    std::string placeholder_ = "X-Signed: ????\r\n";
    std::size_t size_ = 0;
  };
  // Each call records the header block and hands back a fresh Signature. The length of blocks_
  // therefore counts the messages that were signed.
  std::unique_ptr<VMessageSignature> startSignature(std::string_view headerBlock) override {
    std::lock_guard<std::mutex> guard(mutex_);
    blocks_.emplace_back(headerBlock);
    return std::make_unique<Signature>();
  }
  // Returns a copy taken under the lock, so the test can read it while session threads may still
  // be appending.
  std::vector<std::string> blocks() {
    std::lock_guard<std::mutex> guard(mutex_);
    return blocks_;
  }

 private:
  std::mutex mutex_;  // the sessions run on their own threads
  std::vector<std::string> blocks_;
};

// A message is signed only when one of its recipients is relayed and the session comes from a
// trusted source. A stranger relaying to a client destination gets no signature.
TEST_F(VSMTPInputTest, OnlyOurClientsMailThatLeavesByRelayingIsSigned) {
  auto signer = std::make_shared<VCountingSigner>();
  VMessageSigner::Install(signer);
  struct Case {
    std::uint32_t source;
    std::vector<std::string> recipients;
    bool signedText;
  };
  // The second case mixes a local recipient with a relayed one and is still signed. One relayed
  // recipient is enough.
  const std::vector<Case> cases = {
      {kTrusted, {"<x@remote.test>"}, true},
      {kTrusted, {"<john@mail.zelmora.test>", "<x@remote.test>"}, true},
      {kTrusted, {"<john@mail.zelmora.test>"}, false},  // stays here
      {kStranger, {"<x@clients.test>"}, false},         // relayed, but not for one of ours
  };
  // Unstuffed, ".dot\r\nbody\r\n" is 1+3+2+4+2 = 12 bytes, which finish writes as "0012".
  const std::string body = "..dot\r\nbody\r\n";  // 12 bytes once unstuffed
  int n = 0;
  for (const Case& c : cases) {
    // Queue files pile up across cases, so a subject unique to each case is how the loop finds
    // this case's file.
    const std::string subject = "case " + std::to_string(++n);
    std::vector<Step> steps = {
        {"", c.source == kTrusted ? kTrustedGreeting : kStrangerGreeting},
        kHelo,
        {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"}};
    for (const std::string& recipient : c.recipients) {
      steps.push_back({"RCPT TO:" + recipient, "250 *\r\n"});
    }
    steps.push_back({"DATA", "354 *\r\n"});
    steps.push_back({"Subject: " + subject + "\r\n\r\n" + body + ".",
                     "250 * message accepted for delivery\r\n"});
    // The count before the conversation, so the check below sees only the signatures this case
    // asked for.
    const std::size_t asked = signer->blocks().size();
    converse(c.source, steps, subject);
    std::string stored;
    // Scans every queue file and keeps the one carrying this case's subject line.
    for (const std::string& file : queueFiles()) {
      const std::string content = base_.read("Queue/" + file);
      if (content.find("Subject: " + subject + "\r\n") != std::string::npos) {
        stored = content;
      }
    }
    ASSERT_FALSE(stored.empty()) << subject;
    // The signed field must sit directly above the Subject line and carry the 12-byte count.
    EXPECT_EQ(stored.find("X-Signed: 0012\r\nSubject: " + subject) != std::string::npos,
              c.signedText)
        << stored;
    EXPECT_EQ(stored.find("????"), std::string::npos);
    // Exactly one startSignature call per signed message, and none for an unsigned one.
    EXPECT_EQ(signer->blocks().size(), asked + (c.signedText ? 1 : 0)) << subject;
    if (c.signedText) {
      // The block as stored, with the headers the server added and its empty line, without
      // the server's trace header.
      const std::string block = signer->blocks().back();
      // Matches treats "*" as a wildcard, so Date and Message-ID may hold any value. They must
      // follow Subject in that order, ending with the empty line.
      EXPECT_TRUE(Matches(block, "Subject: " + subject + "\r\nDate: *\r\nMessage-ID: *\r\n\r\n"))
          << block;
    }
  }
  // Uninstalls the signer, so later tests run without signing.
  VMessageSigner::Install(nullptr);
}

// A POP3 or IMAP login of late makes its address a temporary client. Anyone else behind that
// address (a shared NAT) could use it, so it relays only with "POPBeforeSMTP", and its mail is
// never signed and never spared the sender checks.
TEST_F(VSMTPInputTest, ARecentPOPLoginRelaysOnlyWhenAllowedAndIsNeverSigned) {
  auto signer = std::make_shared<VCountingSigner>();
  VMessageSigner::Install(signer);
  // Marks the stranger's address as a recent login (true adds it, and false later removes it).
  // This is what makes the session a temporary client.
  VIPLists::addTempIP(VIPAddress::FromIPv4(kStranger), true);
  // Runs with the setting off first, then on. With it on, the greeting becomes the trusted one and
  // checkRelay relays on the recent login.
  for (const bool allowed : {false, true}) {
    VSettings settings;
    settings.addBoolean(allowed, VSMTP::keyPOPBeforeSMTP);
    configure(settings);
    std::vector<Step> steps = {
        {"", allowed ? kTrustedGreeting : kStrangerGreeting},
        kHelo,
        {"MAIL FROM:<john@mail.zelmora.test>", "250 <john@mail.zelmora.test> sender accepted\r\n"},
        {"RCPT TO:<x@remote.test>", allowed ? "250 <x@remote.test> will relay\r\n"
                                            : "571 <x@remote.test> we do not relay.\r\n"}};
    if (allowed) {
      steps.push_back({"DATA", "354 *\r\n"});
      steps.push_back({"From: <john@mail.zelmora.test>\r\nSubject: nat\r\n\r\nbody\r\n.",
                       "250 * message accepted for delivery\r\n"});
    }
    // The label names the setting, so a failing step shows which round it came from.
    converse(kStranger, steps, allowed ? "POPBeforeSMTP = YES" : "POPBeforeSMTP = NO");
  }
  // The relayed message in the allowed round was not signed, even though it left by relaying.
  EXPECT_TRUE(signer->blocks().empty());
  const std::vector<std::string> files = queueFiles();
  // Only the allowed round sends DATA, so exactly one message reaches the queue.
  ASSERT_EQ(files.size(), 1u);
  const std::string content = base_.read("Queue/" + files[0]);
  EXPECT_EQ(content.find("X-Signed:"), std::string::npos) << content;
  // An Authentication-Results field from this server shows the sender checks ran on a temporary
  // client too.
  EXPECT_NE(content.find("Authentication-Results: mail.zelmora.test;"), std::string::npos)
      << content;
  VIPLists::addTempIP(VIPAddress::FromIPv4(kStranger), false);
  VMessageSigner::Install(nullptr);
}

// Each case reconfigures relaying for strangers and opens a fresh session. The reply text and code
// show which branch of doRecipient or checkRelay decided.
TEST_F(VSMTPInputTest, RecipientDecisionsFromEachKindOfClient) {
  struct Case {
    std::uint32_t source;
    bool relayStrangers;
    std::string recipient;
    std::string expect;
  };
  // A trusted client relays anywhere, loop.test included, because the session check comes before
  // the loopback and local test. A stranger is refused for loopback or local destinations even
  // when the domain resolves. Unknown accounts get 550, other routing errors 551, an unknown host
  // 572, and an empty hop in a source route 501.
  const std::vector<Case> cases = {
      {kTrusted, false, "<x@remote.test>", "250 <x@remote.test> will relay\r\n"},
      {kTrusted, false, "<x@bare.test>", "250 <x@bare.test> will relay\r\n"},
      {kTrusted, false, "<x@[192.0.2.1]>", "250 <x@[192.0.2.1]> will relay\r\n"},
      {kTrusted, false, "<x@192.0.2.1>", "250 <x@192.0.2.1> will relay\r\n"},
      {kTrusted, false, "<john@mail.zelmora.test>",
       "250 <john@mail.zelmora.test> will leave the Internet\r\n"},
      {kTrusted, false, "<john@[127.0.0.1]>", "250 <john@[127.0.0.1]> will leave the Internet\r\n"},
      {kTrusted, false, "<unknown1@mail.zelmora.test>",
       "550 <unknown1@mail.zelmora.test> account unknown\r\n"},
      {kTrusted, false, "<x@[300.1.2.3]>", "551 <x@[300.1.2.3]> bad IP address format\r\n"},
      {kTrusted, false, "<x@nowhere.test>", "572 <x@nowhere.test> host name is unknown\r\n"},
      {kTrusted, false, "<null>", "250 <null> Welcome to the Black Hole\r\n"},
      {kTrusted, false, "<ERROR>", "592 <ERROR> address is blacklisted.\r\n"},
      {kStranger, false, "<x@remote.test>", "571 <x@remote.test> we do not relay.\r\n"},
      {kStranger, false, "<x@[192.0.2.1]>", "571 <x@[192.0.2.1]> we do not relay.\r\n"},
      {kStranger, false, "<x@clients.test>", "250 <x@clients.test> will relay to a client\r\n"},
      {kStranger, false, "<x@[10.0.0.9]>", "250 <x@[10.0.0.9]> will relay to a client\r\n"},
      // A domain pointing at this machine is no client destination for a stranger.
      {kStranger, false, "<x@loop.test>", "571 <x@loop.test> we do not relay.\r\n"},
      {kStranger, false, "<x@own.test>", "571 <x@own.test> we do not relay.\r\n"},
      {kStranger, false, "<x@[127.0.0.9]>", "571 <x@[127.0.0.9]> we do not relay.\r\n"},
      {kTrusted, false, "<x@loop.test>", "250 <x@loop.test> will relay\r\n"},
      {kStranger, false, "<@hop.test,@[192.0.2.5]:john@mail.zelmora.test>",
       "250 <john@mail.zelmora.test> will leave the Internet\r\n"},
      {kStranger, false, "<@hop.test:x@remote.test>", "571 <x@remote.test> we do not relay.\r\n"},
      {kStranger, false, "<@:x@remote.test>", "501 syntax error\r\n"},
      {kStranger, false, "<@hop.test,:x@remote.test>", "501 syntax error\r\n"},
      {kStranger, false, "<john@mail.zelmora.test>",
       "250 <john@mail.zelmora.test> will leave the Internet\r\n"},
      {kStranger, true, "<x@remote.test>", "250 <x@remote.test> will relay\r\n"},
      {kBlackListed, true, "<john@mail.zelmora.test>",
       "591 <john@mail.zelmora.test> Your host is in our Black List. No mail will be "
       "accepted.\r\n"},
  };
  for (const Case& c : cases) {
    VSettings settings;
    settings.addBoolean(c.relayStrangers, VSMTP::keyRelayStrangers);
    configure(settings);
    // A blacklisted source gets the plain greeting with an extra remark rather than either of the
    // usual ones.
    const std::string greeting = c.source == kTrusted       ? kTrustedGreeting
                                 : c.source == kBlackListed ? kGreeting + " It's you again :-(\r\n"
                                                            : kStrangerGreeting;
    // The label uses the low byte of the source address to tell the clients apart.
    converse(c.source,
             {{"", greeting},
              kHelo,
              {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
              {"RCPT TO:" + c.recipient, c.expect}},
             std::to_string(c.source & 0xFF) + " " + c.recipient);
  }
}

// With return-path checking on, each sender maps to a doMail branch. "<>" is accepted unchecked, a
// missing domain gives 572, and an untrusted address literal gives 581. A client literal is
// accepted, a malformed literal is a routing error (573), and an unknown domain gives 572 from
// checkSenderDomain.
TEST_F(VSMTPInputTest, SenderDomainsAreVerifiedWhenAsked) {
  VSettings settings;
  settings.addBoolean(true, VSMTP::keyVerifyReturnPath);
  configure(settings);
  struct Case {
    std::uint32_t source;
    std::string sender;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {kStranger, "<>", "250 <> sender accepted\r\n"},
      {kStranger, "<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
      {kStranger, "<a@bare.test>", "250 <a@bare.test> sender accepted\r\n"},
      {kStranger, "<a@nowhere.test>", "572 <a@nowhere.test> host name is unknown\r\n"},
      {kStranger, "<postmaster>", "572 <postmaster> domain must be specified\r\n"},
      {kStranger, "<john@mail.zelmora.test>", "250 <john@mail.zelmora.test> sender accepted\r\n"},
      {kStranger, "<a@[192.0.2.1]>", "581 <a@[192.0.2.1]> IP-address names are not accepted\r\n"},
      {kStranger, "<a@[10.0.0.3]>", "250 <a@[10.0.0.3]> sender accepted\r\n"},
      {kStranger, "<a@[300.0.0.1]>", "573 <a@[300.0.0.1]> bad IP address format\r\n"},
      {kStranger, "<a@ERROR>", "581 <a@ERROR> address is blacklisted\r\n"},
  };
  for (const Case& c : cases) {
    // Each case is a separate connection that ends after the MAIL reply.
    converse(c.source, {{"", kStrangerGreeting}, kHelo, {"MAIL FROM:" + c.sender, c.expect}},
             c.sender);
  }
}

// Past the queue size limit a new transaction is refused for now; a message whose MAIL was
// accepted is still taken, whatever the queue has become meanwhile.
TEST_F(VSMTPInputTest, NewMailIsRefusedForNowOnceTheQueueIsFull) {
  VQueueFlow& flow = VQueueFlow::Shared();
  // Two queued messages are the limit. With the memory limit at zero, nothing leaves the queue, so
  // the count only rises.
  flow.setSizeLimit(2);
  flow.setMemoryLimit(0);  // submitted messages stay waiting: the queue only grows
  VMessage::initializeEnqueuer();
  VMessage::startEnqueuer();
  const Step mail = {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"};
  const Step recipient = {"RCPT TO:<b@remote.test>", "250 <b@remote.test> will relay\r\n"};
  const Step data = {"DATA", "354 *\r\n"};
  const Step text = {"Subject: queued\r\n\r\nbody\r\n.", "250 * message accepted for delivery\r\n"};
  const Step refused = {"MAIL FROM:<a@remote.test>", "451 4.3.1 queue full, try later\r\n"};

  // This session stops after RCPT: its MAIL was accepted while the queue was still empty.
  auto early = converse(kTrusted, {{"", kTrustedGreeting}, kHelo, mail, recipient}, "early");
  // Two full messages fill the queue, so the third MAIL gets 451 from admitNewMessage. The RCPT
  // after it gets 503 because no transaction is open.
  auto other = converse(kTrusted,
                        {{"", kTrustedGreeting},
                         kHelo,
                         mail,
                         recipient,
                         data,
                         text,
                         mail,
                         recipient,
                         data,
                         text,
                         refused,
                         {"RCPT TO:<b@remote.test>", "503 bad sequence of commands\r\n"}},
                        "filling");
  EXPECT_EQ(VMessage::queuedMessageCount(), 2u);
  // The early session finishes its message although the queue is now full: the limit is applied
  // only at MAIL.
  for (const Step& step : {data, text}) {
    EXPECT_TRUE(early->send(step.send + "\r\n"));
    EXPECT_TRUE(Matches(early->reply(), step.expect)) << step.send;
  }
  // With three messages queued, the limit is now exceeded.
  EXPECT_EQ(VMessage::queuedMessageCount(), 3u);
  EXPECT_EQ(queueFiles().size(), 3u);
  // Raising the limit to four leaves room above the three queued, so the same session's next MAIL
  // is accepted.
  flow.setSizeLimit(4);
  EXPECT_TRUE(other->send(mail.send + "\r\n"));
  EXPECT_TRUE(Matches(other->reply(), mail.expect)) << "room again below the limit";

  // Stops the enqueuer and restores the shared flow limits, so later tests see the defaults.
  VMessage::stopEnqueuer();
  flow.setSizeLimit(VQueueFlow::kDefaultSizeLimit);
  flow.setMemoryLimit(VQueueFlow::kDefaultMemoryLimit);
}

// RFC 8601 5: a results field naming this server that it did not write goes from every
// message it accepts, checked or not, signed or not; another server's field stays.
TEST_F(VSMTPInputTest, ForgedResultsFieldsGoFromEveryAcceptedMessage) {
  auto signer = std::make_shared<VCountingSigner>();
  VMessageSigner::Install(signer);
  // The forged field names this server in different letter case, so the name is matched without
  // regard to case. The second field names another server and must survive.
  const std::string forged =
      "Authentication-Results: MAIL.zelmora.test;\r\n dkim=pass header.d=bank.test\r\n"
      "Authentication-Results: other.test; spf=pass\r\n";
  struct Case {
    const char* name;
    std::uint32_t source;
    const char* recipient;
    bool signedText;
  };
  // Local delivery, relayed and signed, and a stranger's checked message: the field must go in
  // every one.
  const Case cases[] = {
      {"trusted, stays here", kTrusted, "<john@mail.zelmora.test>", false},
      {"trusted, relayed and signed", kTrusted, "<x@remote.test>", true},
      {"stranger, checked", kStranger, "<john@mail.zelmora.test>", false},
  };
  for (const Case& c : cases) {
    const std::string subject = c.name;
    converse(c.source,
             {{"", c.source == kTrusted ? kTrustedGreeting : kStrangerGreeting},
              {"HELO client.test", "250 *\r\n"},
              {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
              {std::string("RCPT TO:") + c.recipient, "250 *\r\n"},
              {"DATA", "354 *\r\n"},
              {forged + "Subject: " + subject + "\r\n\r\nbody\r\n.",
               "250 * message accepted for delivery\r\n"}},
             subject);
    std::string stored;
    for (const std::string& file : queueFiles()) {
      const std::string content = base_.read("Queue/" + file);
      if (content.find("Subject: " + subject + "\r\n") != std::string::npos) {
        stored = content;
      }
    }
    ASSERT_FALSE(stored.empty()) << subject;
    // The whole forged field is gone, its folded continuation line included.
    EXPECT_EQ(stored.find("header.d=bank.test"), std::string::npos) << stored;
    // The other server's field stays in place, directly above Subject.
    EXPECT_NE(stored.find("Authentication-Results: other.test; spf=pass\r\nSubject: " + subject),
              std::string::npos)
        << stored;
    EXPECT_EQ(stored.find("X-Signed: ") != std::string::npos, c.signedText) << stored;
  }
  // What was signed is what was stored.
  ASSERT_EQ(signer->blocks().size(), 1u);
  EXPECT_EQ(signer->blocks()[0].find("bank.test"), std::string::npos) << signer->blocks()[0];
  VMessageSigner::Install(nullptr);
}

}  // namespace

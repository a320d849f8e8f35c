// Delivery end to end inside one process: queue files are read by the enqueuer code, routed to
// the running LOCAL module, stored by its deliverer and reported to the dequeuer, which
// writes failure reports and removes finished files.

#include "accounts/VLocalDeliveryTestFixture.h"

namespace {

TEST_F(VLocalDeliveryTest, StoresTheTextWithItsHeadersInOrder) {
  const std::string body = "From here on\r\n.leading dot\r\n" + std::string(3000, 'L') + "\r\n";
  send(50001, {{"<user@example.com>"}, {"<USER@example.com>"}}, body);
  ASSERT_TRUE(waitUntilDone(50001));
  send(50002, {{"<user@example.com>"}}, "second\r\n");
  ASSERT_TRUE(waitUntilDone(50002));
  const std::string stored = inbox("user");
  const std::size_t first = stored.find(
      "Return-Path: <sender@remote.example>\r\n"
      "X-Real-To: user@example.com, USER@example.com\r\n"
      "Subject: test 50001\r\n\r\n>From here on\r\n.leading dot\r\n" +
      std::string(3000, 'L') + "\r\n");
  const std::size_t second = stored.find(
      "Return-Path: <sender@remote.example>\r\nX-Real-To: user@example.com\r\n"
      "Subject: test 50002\r\n\r\nsecond\r\n");
  EXPECT_NE(first, std::string::npos) << stored;
  EXPECT_NE(second, std::string::npos) << stored;
  EXPECT_LT(first, second);
  EXPECT_EQ(otherQueueFiles(0), "");  // nothing failed, so no report
}

// An account whose user removed its Junk folder gets it made again for mail marked as spam,
// subscribed, or a client showing subscribed folders only would never show it.
TEST_F(VLocalDeliveryTest, MailMarkedAsSpamMakesASubscribedJunkFolder) {
  {
    VAccountHandle user = open("user");
    ASSERT_TRUE(user->removeMailbox("Junk", false).ok());
    ASSERT_TRUE(user->modifyOptions(
        [](VSettings& s) { s.addArray({VSettingsValue("INBOX")}, VAccount::keySubscription); }));
  }
  sendText(50003, {{"<user@example.com>"}}, "X-Spam: Yes\r\nSubject: offer\r\n\r\nbuy\r\n",
           "<sender@remote.example>");
  ASSERT_TRUE(waitUntilDone(50003));
  VAccountHandle user = open("user");
  EXPECT_NE(base_.read("Accounts/user.macnt/Junk.mbox").find("Subject: offer"), std::string::npos);
  const VSettingsValue* subscribed = user->options()->find(VAccount::keySubscription);
  ASSERT_NE(subscribed, nullptr);
  ASSERT_NE(subscribed->asArray(), nullptr);
  std::vector<std::string> names;
  for (const VSettingsValue& entry : *subscribed->asArray()) {
    names.push_back(*entry.asString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Junk"}));
}

TEST_F(VLocalDeliveryTest, FailuresAreReportedWithTheirTexts) {
  setMain("MailToUnknown", "Accepted and Bounced");
  {
    VAccountHandle other = open("other");
    ASSERT_TRUE(other->modifyOptions([](VSettings& s) { s.addBoolean(false, "AccountEnabled"); }));
    VAccountHandle user = open("user");
    ASSERT_TRUE(user->modifyOptions([](VSettings& s) { s.addInt(100, "MaxAccountSize"); }));
  }
  struct Case {
    std::string recipient;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<nobody@example.com>", "unknown user account"},
      {"<other@example.com>", "account disabled"},
      {"<user@example.com>", "account is full (quota exceeded)"},
  };
  std::uint32_t id = 51000;
  for (const Case& c : cases) {
    ++id;
    send(id, {{c.recipient}}, std::string(200, 'z') + "\r\n");
    ASSERT_TRUE(waitUntilDone(id)) << c.recipient;
    const std::string reports = otherQueueFiles(id);
    EXPECT_NE(reports.find(c.text), std::string::npos) << c.recipient << "\n" << reports;
    EXPECT_NE(reports.find("<sender@remote.example>"), std::string::npos) << c.recipient;
    for (const auto& entry : std::filesystem::directory_iterator(base_.file("Queue"))) {
      if (entry.path().extension() == ".msg") {
        std::filesystem::remove(entry.path());  // the next case looks at its own report
      }
    }
  }
  EXPECT_EQ(inbox("user"), "");
  EXPECT_EQ(inbox("other"), "");
}

TEST_F(VLocalDeliveryTest, DistributionFollowsMailToAll) {
  setMain("MailToAll", "Distributed");
  send(52001, {{"<all@example.com>"}}, "to everybody\r\n");
  ASSERT_TRUE(waitUntilDone(52001));
  for (const char* account : {"user", "other", "postmaster"}) {
    EXPECT_NE(inbox(account).find("to everybody"), std::string::npos) << account;
  }
  EXPECT_NE(base_.read("Accounts/plain.mbox").find("to everybody"), std::string::npos);
  EXPECT_TRUE(log_.mentions("%f delivered to all(%s)"));

  // For clients only: a message from a stranger reaches nobody.
  setMain("MailToAll", "Distributed for Clients Only");
  send(52002, {{"<all@example.com>"}}, "from a stranger\r\n");
  ASSERT_TRUE(waitUntilDone(52002));
  EXPECT_NE(otherQueueFiles(52002).find("distribution prohibited"), std::string::npos);
  EXPECT_EQ(inbox("user").find("from a stranger"), std::string::npos);
  // A trusted message is distributed.
  send(52003, {{"<all@example.com>"}}, "from a client\r\n", true);
  ASSERT_TRUE(waitUntilDone(52003));
  EXPECT_NE(inbox("user").find("from a client"), std::string::npos);
}

TEST_F(VLocalDeliveryTest, DistributionRetriesOnlyTheAccountThatFailedForNow) {
  setMain("MailToAll", "Distributed");
  const std::string otherInbox = base_.file("Accounts/other.macnt/INBOX.mbox");
  std::filesystem::remove(otherInbox);
  std::filesystem::create_symlink(base_.file("nowhere/INBOX.mbox"), otherInbox);
  send(54001, {{"<all@example.com>"}}, "to everybody\r\n");
  ASSERT_TRUE(waitForLog("postponed"));
  EXPECT_TRUE(base_.exists(path(54001)));
  EXPECT_EQ(otherQueueFiles(54001), "");  // nothing bounced while the others have it

  std::filesystem::remove(otherInbox);
  base_.write("Accounts/other.macnt/INBOX.mbox", "");
  theNow = kEpoch + VLocal::kRetryDelay + 1;
  send(54002, {{"<all@example.com>"}}, "wake up\r\n");  // wakes the distribution queue
  ASSERT_TRUE(waitUntilDone(54001));
  ASSERT_TRUE(waitUntilDone(54002));
  EXPECT_EQ(otherQueueFiles(0), "");
  const auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("to everybody", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  for (const char* account : {"user", "other", "postmaster"}) {
    EXPECT_EQ(count(inbox(account)), 1u) << account;
  }
  EXPECT_EQ(count(base_.read("Accounts/plain.mbox")), 1u);
}

TEST_F(VLocalDeliveryTest, TemporaryFailuresAreTriedAgainLater) {
  // An INBOX that cannot be opened for now: a link to nowhere.
  const std::string inboxPath = base_.file("Accounts/user.macnt/INBOX.mbox");
  std::filesystem::remove(inboxPath);
  std::filesystem::create_symlink(base_.file("nowhere/INBOX.mbox"), inboxPath);
  send(53001, {{"<user@example.com>"}}, "later\r\n");
  ASSERT_TRUE(waitForLog("postponed"));
  EXPECT_TRUE(base_.exists(path(53001)));
  EXPECT_EQ(otherQueueFiles(53001), "");  // no report: the address is not done

  std::filesystem::remove(inboxPath);
  base_.write("Accounts/user.macnt/INBOX.mbox", "");
  theNow = kEpoch + VLocal::kRetryDelay + 1;
  // A new message for the account wakes the queue; both are stored, the older first.
  send(53002, {{"<user@example.com>"}}, "now\r\n");
  ASSERT_TRUE(waitUntilDone(53001));
  ASSERT_TRUE(waitUntilDone(53002));
  const std::string stored = inbox("user");
  EXPECT_NE(stored.find("later\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("now\r\n"), std::string::npos) << stored;
}

// A fault while one host is delivered (here its first log line throws) ends that round only:
// the host goes back to the queue, and its mail is stored in the next round.
TEST_F(VLocalDeliveryTest, DelivererGoesOnAfterAnException) {
  faultyLog_.arm("delivering to %s");
  SystemLog = &faultyLog_;
  send(60001, {{"<user@example.com>"}}, "after the fault\r\n");
  ASSERT_TRUE(waitUntilDone(60001));
  EXPECT_EQ(faultyLog_.armed(), 0u);
  EXPECT_EQ(faultyLog_.count("exception raised: %s"), 1u);
  EXPECT_NE(inbox("user").find("\r\nafter the fault\r\n"), std::string::npos);
  EXPECT_EQ(otherQueueFiles(0), "");  // stored, not failed
}

// One deliverer, started once the test has queued its mail.
class VLocalBatchTest : public VLocalDeliveryTest {
 protected:
  VLocalBatchTest() : VLocalDeliveryTest(1, false) {}

  // 'S' for each message made durable in a mailbox, 'D' for each delivery reported.
  std::string storesAndReports() const {
    std::string order;
    for (const VCapturingLog::Line& line : log_.lines()) {
      if (line.format == "%f stored as {%d}: %d+%d+%dbytes") {
        order += 'S';
      } else if (line.format == "%f delivered to (%s)") {
        order += 'D';
      }
    }
    return order;
  }
};

TEST_F(VLocalBatchTest, WaitingMessagesAreFlushedTogetherBeforeAnyIsReported) {
  const std::uint32_t ids[] = {70001, 70002, 70003, 70004, 70005};
  for (const std::uint32_t id : ids) {
    send(id, {{"<user@example.com>"}}, "message " + std::to_string(id) + "\r\n");
  }
  local_->start();
  for (const std::uint32_t id : ids) {
    ASSERT_TRUE(waitUntilDone(id)) << id;
  }
  // One batch: every message is durable before the first address is reported.
  EXPECT_EQ(storesAndReports(), "SSSSSDDDDD");
  const std::string stored = inbox("user");
  std::size_t at = 0;
  for (const std::uint32_t id : ids) {
    const std::size_t next = stored.find("message " + std::to_string(id) + "\r\n", at);
    ASSERT_NE(next, std::string::npos) << id << " missing or out of order:\n" << stored;
    at = next;
  }
  EXPECT_EQ(otherQueueFiles(0), "");
}

// The account's quota takes the first messages of a batch but not the next one: those stored
// are reported delivered, the one that does not fit fails on its own, and the file stays a
// mailbox that reads back whole.
TEST_F(VLocalBatchTest, FailurePartWayKeepsWhatWasStoredBefore) {
  setMain("MailToUnknown", "Accepted and Bounced");
  const std::string small = std::string(100, 's') + "\r\n";
  const std::string big = std::string(20000, 'b') + "\r\n";
  {
    VAccountHandle user = open("user");
    ASSERT_TRUE(user->modifyOptions([](VSettings& s) { s.addInt(10000, "MaxAccountSize"); }));
  }
  send(71001, {{"<user@example.com>"}}, small);
  send(71002, {{"<user@example.com>"}}, small);
  send(71003, {{"<user@example.com>"}}, big);
  send(71004, {{"<user@example.com>"}}, small);
  local_->start();
  for (const std::uint32_t id : {71001u, 71002u, 71003u, 71004u}) {
    ASSERT_TRUE(waitUntilDone(id)) << id;
  }
  EXPECT_NE(otherQueueFiles(0).find("account is full (quota exceeded)"), std::string::npos);
  // The two before the failure share one flush; the one after is a batch of its own.
  EXPECT_EQ(storesAndReports(), "SSDDSD");
  VAccountHandle user = open("user");
  VResult<VMailboxHandle> mailbox = user->openMailbox({});
  ASSERT_TRUE(mailbox.ok());
  mailboxView* view = mailbox.value()->createView(false);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->seenMessages.size(), 3u);
  for (const messageView& entry : view->seenMessages) {
    const std::optional<std::string> text = mailbox.value()->readMessage(entry.theID, 0, 1 << 20);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\r\n\r\n" + small), std::string::npos) << *text;
  }
  mailbox.value()->releaseView(view);
  EXPECT_FALSE(base_.exists("Accounts/user.macnt/.INBOX.mbox.store"));
}

// Two deliverers: while one waits for a mailbox that a session holds, the other account's
// mail is stored; the waiting mail follows once the mailbox is free.
class VLocalParallelTest : public VLocalDeliveryTest {
 protected:
  VLocalParallelTest() : VLocalDeliveryTest(2, false) {}
};

TEST_F(VLocalParallelTest, BusyMailboxDoesNotHoldUpAnotherAccount) {
  VAccountHandle user = open("user");
  VResult<VMailboxHandle> held = user->openMailbox({});
  ASSERT_TRUE(held.ok());
  held.value()->lock().Xlock();
  send(72001, {{"<user@example.com>"}}, "waits\r\n");
  send(72002, {{"<other@example.com>"}}, "passes\r\n");
  local_->start();
  const bool otherDone = waitUntilDone(72002);
  const bool userWaited = base_.exists(path(72001));
  held.value()->lock().Xunlock();
  ASSERT_TRUE(otherDone);
  EXPECT_TRUE(userWaited);
  ASSERT_TRUE(waitUntilDone(72001));
  EXPECT_NE(inbox("other").find("\r\npasses\r\n"), std::string::npos);
  EXPECT_NE(inbox("user").find("\r\nwaits\r\n"), std::string::npos);
}

}  // namespace

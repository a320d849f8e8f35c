// An account's Sieve script at local delivery, end to end inside one process: what each
// action stores where and queues, the cases that must keep the message in INBOX, and the
// vacation memory across deliveries and restarts.

#include <atomic>
#include <filesystem>

#include "accounts/VLocalDeliveryTestFixture.h"
#include "accounts/VSieveScriptCache.h"
#include "accounts/VSieveVacationFile.h"
#include "mailbox/VMailboxView.h"

namespace {

constexpr std::int64_t kSieveEpoch = 1'700'000'000;
std::atomic<std::int64_t> theSieveNow{kSieveEpoch};
std::int64_t SieveTestNow() {
  return theSieveNow.load();
}

// A message to the account from a remote sender, with a Message-ID a reply names.
std::string Letter(std::string_view subject, std::string_view extraHeaders = "") {
  return "From: Sender <sender@remote.example>\r\nTo: user@example.com\r\nSubject: " +
         std::string(subject) + "\r\nMessage-ID: <" + std::string(subject) +
         "@remote.example>\r\n" + std::string(extraHeaders) + "\r\nThe text.\r\n";
}

class VLocalSieveTest : public VLocalDeliveryTest {
 protected:
  void SetUp() override {
    VLocalDeliveryTest::SetUp();
    theSieveNow = kSieveEpoch;
    VLocal::SetSieveClock(&SieveTestNow);
    VSieveScriptCache::Forget();
  }
  void TearDown() override {
    VLocalDeliveryTest::TearDown();
    VLocal::SetSieveClock(nullptr);
    VSieveScriptCache::Forget();
  }

  static std::string folder() { return "Accounts/user.macnt/"; }
  // Stores the script as the active one of "user", as ManageSieve leaves it.
  void activate(std::string_view text) {
    base_.write(folder() + "sieve/rules.sieve", text);
    base_.write(folder() + "sieve/active", "rules");
    VSieveScriptCache::Forget();  // the test writes faster than file times tick
  }
  // Delivers one letter to "user" and waits until its queue file is done.
  void deliver(std::uint32_t id, const std::string& text,
               std::string_view returnPath = "<sender@remote.example>") {
    sendText(id, {{"<user@example.com>"}}, text, returnPath);
    ASSERT_TRUE(waitUntilDone(id)) << id;
  }
  std::string mailbox(std::string_view name) const {
    return base_.read(folder() + std::string(name) + ".mbox");
  }
  // The queue files other than the delivered one, then removed for the next case.
  std::vector<std::string> takeQueued() {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(base_.file("Queue"))) {
      if (entry.path().extension() == ".msg") {
        texts.push_back(base_.read("Queue/" + entry.path().filename().string()));
        std::filesystem::remove(entry.path());
      }
    }
    return texts;
  }
  // How many copies of the message with this subject the mailbox holds.
  std::size_t copies(std::string_view name, std::string_view subject) const {
    const std::string text = mailbox(name);
    const std::string line = "Subject: " + std::string(subject) + "\r\n";
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(VLocalSieveTest, EachActionStoresAndQueuesWhatItSays) {
  struct Case {
    const char* name;
    const char* script;
    bool inInbox;
    bool inWork;
    // Texts each queued message must hold, one list per message.
    std::vector<std::vector<std::string>> queued;
  };
  const std::vector<Case> cases = {
      {"keep", "keep;", true, false, {}},
      {"fileinto :create",
       "require [\"fileinto\", \"mailbox\"]; fileinto :create \"Work\";",
       false,
       true,
       {}},
      {"fileinto and keep", "require \"fileinto\"; fileinto \"Work\"; keep;", true, true, {}},
      {"fileinto twice stores once",
       "require \"fileinto\"; fileinto \"Work\"; fileinto \"Work\";",
       false,
       true,
       {}},
      {"discard", "discard;", false, false, {}},
      {"redirect",
       "redirect \"friend@remote.example\";",
       false,
       false,
       {{"P I ", "<sender@remote.example>\r\n", "<friend@remote.example>\r\n",
         "X-Sieve-Redirected-By: user@example.com\r\nFrom: Sender", "The text."}}},
      {"redirect :copy",
       "require \"copy\"; redirect :copy \"friend@remote.example\";",
       true,
       false,
       {{"<friend@remote.example>\r\n", "X-Sieve-Redirected-By: user@example.com"}}},
      {"reject",
       "require \"reject\"; reject \"I do not take mail on Sundays.\";",
       false,
       false,
       {{"<sender@remote.example>\r\n", "Undeliverable mail",
         "rejected by the recipient's Sieve filter: I do not take mail on Sundays."}}},
      {"ereject",
       "require \"ereject\"; ereject \"no\";",
       false,
       false,
       {{"rejected by the recipient's Sieve filter: no"}}},
      {"vacation",
       "require \"vacation\"; vacation :subject \"Weg\xC3\xBC\" \"Back on Monday.\";",
       true,
       false,
       {{"P I ", "<>\r\n", "<sender@remote.example>\r\n", "From: user@example.com\r\n",
         "To: <sender@remote.example>\r\n", "Subject: =?UTF-8?B?V2Vnw7w=?=\r\n",
         "In-Reply-To: <vacation@remote.example>\r\n", "References: <vacation@remote.example>\r\n",
         "Auto-Submitted: auto-replied\r\n", "\r\n\r\nBack on Monday.\r\n"}}},
  };
  std::uint32_t id = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    activate(c.script);
    ++id;
    const std::string subject = c.name == std::string("vacation") ? "vacation" : std::to_string(id);
    deliver(id, Letter(subject));
    EXPECT_EQ(copies("INBOX", subject), c.inInbox ? 1u : 0u);
    // Stored once, with the envelope headers of a delivered copy.
    EXPECT_EQ(copies("Work", subject), c.inWork ? 1u : 0u);
    if (c.inWork) {
      EXPECT_NE(mailbox("Work").find(
                    "Return-Path: <sender@remote.example>\r\nX-Real-To: user@example.com"),
                std::string::npos);
    }
    const std::vector<std::string> queued = takeQueued();
    ASSERT_EQ(queued.size(), c.queued.size()) << (queued.empty() ? "" : queued[0]);
    for (std::size_t i = 0; i < queued.size(); ++i) {
      for (const std::string& text : c.queued[i]) {
        EXPECT_NE(queued[i].find(text), std::string::npos) << text << "\n" << queued[i];
      }
    }
  }
}

TEST_F(VLocalSieveTest, KeepOfMailMarkedAsSpamGoesToJunk) {
  // The script runs after the spam check: it sees the mark, and its keep (the default place)
  // is the Junk folder as without a script; a fileinto "INBOX" is taken at its word.
  activate(
      "require \"fileinto\";\n"
      "if header :contains \"Subject\" \"wanted\" { fileinto \"INBOX\"; stop; }\n"
      "if not header :is \"X-Spam\" \"Yes\" { discard; }\n");
  deliver(65001, Letter("offer", "X-Spam: Yes\r\n"));
  deliver(65002, Letter("wanted", "X-Spam: Yes\r\n"));
  deliver(65003, Letter("clean"));
  EXPECT_EQ(copies("Junk", "offer"), 1u);
  EXPECT_EQ(copies("INBOX", "offer"), 0u);
  EXPECT_EQ(copies("INBOX", "wanted"), 1u);
  EXPECT_EQ(copies("INBOX", "clean") + copies("Junk", "clean"), 0u);
}

TEST_F(VLocalSieveTest, FlagsOfImap4flagsAreStored) {
  activate(
      "require [\"imap4flags\", \"fileinto\"];\n"
      "addflag \"\\\\Seen\";\n"
      "fileinto :flags [\"\\\\Flagged\", \"$Work\"] \"INBOX\";\n");
  ASSERT_TRUE(open("user")->createMailbox("Work").ok());
  deliver(61001, Letter("flags"));
  VAccountHandle user = open("user");
  VResult<VMailboxHandle> inbox = user->openMailbox({});
  ASSERT_TRUE(inbox.ok());
  mailboxView* view = inbox.value()->createView(false);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->seenMessages.size(), 1u);
  const messageView stored = view->seenMessages[0];
  inbox.value()->releaseView(view);
  // fileinto :flags replaces the internal variable for that copy: \Flagged and $Work only.
  EXPECT_EQ(stored.flags & kStoredFlags, kFlagged);
  const std::vector<std::string> names = inbox.value()->keywordNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "$Work");
  EXPECT_EQ(stored.keywords, 1u);
}

TEST_F(VLocalSieveTest, WhatCannotBeDoneKeepsTheMessageInInbox) {
  std::string tooLong = "# " + std::string(70 * 1024, 'x') + "\nkeep;\n";
  std::string fiveRedirects;
  for (int i = 0; i < 5; ++i) {
    fiveRedirects += "redirect \"r" + std::to_string(i) + "@remote.example\";\n";
  }
  std::string manyActions = "require [\"fileinto\", \"mailbox\"];\n";
  for (int i = 0; i < 33; ++i) {
    manyActions += "fileinto :create \"F" + std::to_string(i) + "\";\n";
  }
  struct Case {
    const char* name;
    std::string script;
    std::string headers;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"a syntax error", "if true { discard;\n", "", "failed, message kept in INBOX"},
      {"an unknown extension", "require \"regex\";\ndiscard;\n", "", "failed, message kept"},
      {"a script over the size limit", tooLong, "", "is larger than"},
      {"more redirects than allowed", fiveRedirects, "", "more than 4 redirects"},
      {"more actions than allowed", manyActions, "", "more than 32 actions"},
      {"a folder that is missing", "require \"fileinto\"; fileinto \"Nowhere\";", "",
       "has no mailbox"},
      {"a redirect loop", "redirect \"friend@remote.example\";",
       "X-Sieve-Redirected-By: USER@example.com\r\n",
       "it was redirected by user@example.com before"},
  };
  std::uint32_t id = 62000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    activate(c.script);
    ++id;
    deliver(id, Letter(std::to_string(id), c.headers));
    EXPECT_EQ(copies("INBOX", std::to_string(id)), 1u);
    EXPECT_TRUE(takeQueued().empty());
    EXPECT_TRUE(log_.mentions(c.logged)) << c.logged;
    EXPECT_FALSE(base_.exists(folder() + "Nowhere.mbox"));
  }
}

TEST_F(VLocalSieveTest, RedirectsAndRepliesHaveBudgetsApartFromTheOwners) {
  // Strangers' mail makes the script send: that must not use up what the owner may submit
  // (one message here), and what goes past its own budget is kept instead.
  ASSERT_TRUE(open("user")->modifyOptions([](VSettings& s) {
    s.addInt(1, "MaxMessagesPerDay");
    s.addInt(1, "MaxNewRecipientsPerDay");
    s.addInt(2, "MaxRedirectsPerDay");
    s.addInt(1, "MaxAutoRepliesPerDay");
  }));
  activate("redirect \"friend@remote.example\";");
  for (std::uint32_t id = 63001; id <= 63003; ++id) {
    deliver(id, Letter("forward" + std::to_string(id)));
  }
  EXPECT_EQ(takeQueued().size(), 2u);
  EXPECT_EQ(copies("INBOX", "forward63003"), 1u) << "over the day's redirects: kept";
  EXPECT_EQ(copies("INBOX", "forward63001") + copies("INBOX", "forward63002"), 0u);
  EXPECT_TRUE(log_.mentions(VAccount::tRedirectLimitReached));

  activate("require \"vacation\"; vacation \"Away.\";");
  deliver(63004, Letter("away1"), "<one@remote.example>");
  deliver(63005, Letter("away2"), "<two@remote.example>");
  const std::vector<std::string> replies = takeQueued();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("<one@remote.example>"), std::string::npos);
  EXPECT_TRUE(log_.mentions(VAccount::tAutoReplyLimitReached));

  VAccountHandle user = open("user");
  EXPECT_EQ(user->sendingCounts().messages, 0);
  EXPECT_EQ(user->sendingCounts().newRecipients, 0);
  EXPECT_TRUE(user->admitMessage().ok()) << "the owner may still send";
}

TEST_F(VLocalSieveTest, VacationRepliesFromAnAddressTheAccountMaySendAs) {
  ASSERT_TRUE(open("user")->modifyOptions(
      [](VSettings& s) { s.addString("sales@example.com", VAccount::keySendAs); }));
  struct Case {
    const char* from;
    const char* field;
  };
  const Case cases[] = {
      {"CEO <postmaster@example.com>", "From: user@example.com\r\n"},  // another account
      {"CEO <ceo@other.example>", "From: user@example.com\r\n"},
      {"Sales <sales@example.com>", "From: \"Sales\" <sales@example.com>\r\n"},
      {"User <USER@example.com>", "From: \"User\" <USER@example.com>\r\n"},
  };
  std::uint32_t id = 66000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    activate(std::string("require \"vacation\"; vacation :from \"") + c.from + "\" \"Away.\";");
    ++id;
    deliver(id, Letter("from" + std::to_string(id)),
            "<s" + std::to_string(id) + "@remote.example>");
    const std::vector<std::string> queued = takeQueued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0].find(c.field), std::string::npos) << queued[0];
  }
  EXPECT_TRUE(
      log_.mentions("is not an address of the account; the reply comes from "
                    "user@example.com"));
}

TEST_F(VLocalSieveTest, NothingGoesBackToASenderOurChecksFoundForged) {
  // Our field names our authserv-id (the server's domain): a reject sends no report and a
  // vacation no reply; the message is handled as the script says otherwise.
  const std::string forged =
      "Authentication-Results: example.com;\r\n\tspf=fail smtp.mailfrom=sender@remote.example\r\n";
  activate("require \"reject\"; reject \"No.\";");
  deliver(67001, Letter("rejected", forged));
  EXPECT_TRUE(takeQueued().empty());
  EXPECT_EQ(copies("INBOX", "rejected"), 0u);
  EXPECT_TRUE(log_.mentions("no report to") && log_.mentions("our SPF check gave fail"));

  activate("require \"vacation\"; vacation \"Away.\";");
  deliver(67002, Letter("answered?", forged));
  EXPECT_TRUE(takeQueued().empty());
  EXPECT_EQ(copies("INBOX", "answered?"), 1u);
  EXPECT_TRUE(log_.mentions("likely forged"));
  // The same from a sender that passed is answered.
  deliver(67003, Letter("answered", "Authentication-Results: example.com; spf=pass\r\n"));
  EXPECT_EQ(takeQueued().size(), 1u);
}

TEST_F(VLocalSieveTest, VacationRepliesOncePerPeriodAndNeverToBouncesOrLists) {
  activate("require \"vacation\"; vacation :days 7 \"Away.\";");
  struct Case {
    const char* name;
    std::string headers;
    std::string returnPath;
    std::int64_t advance;  // seconds the clock moves before the delivery
    bool replied;
  };
  const std::vector<Case> cases = {
      {"the first message", "", "<sender@remote.example>", 0, true},
      {"the same sender a day later", "", "<sender@remote.example>", 86400, false},
      {"another sender", "", "<other@remote.example>", 0, true},
      {"a bounce", "", "<>", 0, false},
      {"a list", "List-Id: <talk.remote.example>\r\n", "<talk-bounces@remote.example>", 0, false},
      {"an automatic reply", "Auto-Submitted: auto-replied\r\n", "<robot@remote.example>", 0,
       false},
      {"the first sender after the period", "", "<sender@remote.example>", 7 * 86400, true},
  };
  std::uint32_t id = 64000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    theSieveNow += c.advance;
    ++id;
    deliver(id, Letter("away" + std::to_string(id), c.headers), c.returnPath);
    const std::vector<std::string> queued = takeQueued();
    EXPECT_EQ(queued.size(), c.replied ? 1u : 0u);
    if (c.replied) {
      EXPECT_NE(queued[0].find(c.returnPath + "\r\n"), std::string::npos) << queued[0];
    }
  }
  // Every message was kept as well.
  for (std::uint32_t kept = 64001; kept <= id; ++kept) {
    EXPECT_EQ(copies("INBOX", "away" + std::to_string(kept)), 1u) << kept;
  }
  // The memory is the account's file, pruned of what no period covers any more.
  const std::string memory = base_.read(folder() + VSieveVacationFile::tFileName);
  EXPECT_NE(memory.find("\tsender@remote.example\t"), std::string::npos) << memory;
  EXPECT_NE(memory.find("\tother@remote.example\t"), std::string::npos) << memory;
}

TEST(VSieveVacationFile, ALargeFileForgetsItsOldestRepliesNotAll) {
  // More senders answered within the period than the file holds (a bound of 64 KB here; the
  // server's is kFileMax): the newest stay. The file is more than twice the bound, so it is
  // pruned while it is read as well.
  constexpr std::size_t kBound = 64 * 1024;
  VTempBase base;
  const std::string path = base.file(VSieveVacationFile::tFileName);
  constexpr std::int64_t kKeep = 90 * 86400;
  constexpr std::int64_t kNow = 1'700'000'000;
  std::string text;
  std::int64_t when = kNow - kKeep + 1;
  while (text.size() <= 3 * kBound) {
    const std::string stamp = std::to_string(when++);
    text += stamp + "\told" + stamp + "@remote.example\th\n";
  }
  text += std::to_string(kNow - 10) + "\tnewest@remote.example\th\n";
  base.write(VSieveVacationFile::tFileName, text);
  std::size_t kept = 0;
  {
    VSieveVacationFile memory(path, kNow, kKeep, kBound);
    EXPECT_EQ(memory.lastReply("newest@remote.example", "h"), kNow - 10);
    EXPECT_TRUE(memory.lastReply("old" + std::to_string(when - 1) + "@remote.example", "h"));
    EXPECT_FALSE(
        memory.lastReply("old" + std::to_string(kNow - kKeep + 2) + "@remote.example", "h"));
    kept = memory.size();
    EXPECT_GT(kept, kBound / 64);
    memory.recordReply("latest@remote.example", "h", kNow);
    ASSERT_TRUE(memory.save().ok());
  }
  const std::string saved = base.read(VSieveVacationFile::tFileName);
  EXPECT_LE(saved.size(), kBound);
  EXPECT_NE(saved.find("\tlatest@remote.example\t"), std::string::npos);
  EXPECT_NE(saved.find("\tnewest@remote.example\t"), std::string::npos);
  VSieveVacationFile again(path, kNow, kKeep, kBound);
  EXPECT_GE(again.size(), kept - 1);
  EXPECT_EQ(again.lastReply("latest@remote.example", "h"), kNow);
}

TEST(VSieveVacationFile, KeepsRepliesAcrossReadsAndForgetsExpiredOnes) {
  VTempBase base;
  const std::string path = base.file(VSieveVacationFile::tFileName);
  constexpr std::int64_t kKeep = 90 * 86400;
  {
    VSieveVacationFile memory(path, 1000, kKeep);
    EXPECT_FALSE(memory.lastReply("a@x", "h").has_value());
    memory.recordReply("a@x", "h", 1000);
    memory.recordReply("b@x", "h", 900);
    memory.recordReply("evil\r\nline@x", "h", 1000);  // would split a line: not kept
    ASSERT_TRUE(memory.save().ok());
  }
  base.write(VSieveVacationFile::tFileName,
             base.read(VSieveVacationFile::tFileName) + "garbage line\n");
  {
    VSieveVacationFile memory(path, 1000 + 10, kKeep);
    EXPECT_EQ(memory.lastReply("a@x", "h"), 1000);
    EXPECT_EQ(memory.lastReply("b@x", "h"), 900);
    EXPECT_FALSE(memory.lastReply("a@x", "other handle").has_value());
    EXPECT_EQ(memory.size(), 2u);
  }
  {
    // Later: b's entry is older than any period; it goes, and so does the broken line.
    VSieveVacationFile memory(path, 900 + kKeep, kKeep);
    EXPECT_EQ(memory.size(), 1u);
    ASSERT_TRUE(memory.save().ok());
  }
  EXPECT_EQ(base.read(VSieveVacationFile::tFileName), "1000\ta@x\th\n");
}

}  // namespace

#include "mailbox/VUnixMailbox.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailbox/VMailbox.h"
#include "mailbox/VMailboxTestSupport.h"
#include "mailbox/VUnixMailboxFormat.h"
#include "tests/support/VTempBase.h"

namespace {

std::string Separator(std::int32_t uid, std::uint32_t date, bool first) {
  messageElement element;
  element.theID = uid;
  element.internalDate = date;
  return MaskModSeqs(ComposeUnixSeparator(element, first, tUnknownReturnPath));
}

// The file that holds exactly `uids` (1-based indexes into `texts`), as appends write it.
std::string FileOf(const std::vector<std::string>& texts, const std::vector<std::int32_t>& uids) {
  std::string file;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    file += Separator(uids[i], static_cast<std::uint32_t>(uids[i]), i == 0) +
            texts[static_cast<std::size_t>(uids[i] - 1)];
  }
  return file;
}

class VUnixMailboxServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<VMailbox> open() {
    VResult<std::unique_ptr<VMailbox>> opened = VMailbox::Open("INBOX", owner_, path());
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? std::move(opened.value()) : nullptr;
  }
  // A mailbox holding `texts` as UIDs 1, 2, ..., with arrival time = UID.
  std::unique_ptr<VMailbox> fill(const std::vector<std::string>& texts) {
    base_.write("INBOX.mbox", "");
    owner_ = VFakeMailboxOwner();  // a new mailbox: UIDs start at 1 again
    std::unique_ptr<VMailbox> mailbox = open();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(
          mailbox->appendMessage(texts[i], 0, static_cast<std::uint32_t>(i + 1), nullptr).ok());
    }
    return mailbox;
  }
  static void mark(mailboxView& view, const std::set<std::int32_t>& uids) {
    for (messageView& entry : view.seenMessages) {
      if (uids.count(entry.theID) != 0) {
        entry.flags = static_cast<messageFlags>(entry.flags | kMarkedDeleted);
      }
    }
  }
  std::string path() const { return base_.file("INBOX.mbox"); }
  std::string file() const { return base_.read("INBOX.mbox"); }
  std::string masked() const { return MaskModSeqs(file()); }

  VTempBase base_;
  VFakeMailboxOwner owner_;
};

const std::vector<std::string> kTexts = {
    "Subject: 1\r\n\r\none\r\n",  "Subject: 2\r\n\r\n>From two\r\n\r\n", "",
    "Subject: 4\r\n\r\nfour\r\n", "Subject: 5\r\n\r\nfive\r\n",
};

TEST_F(VUnixMailboxServiceTest, ExpungeKeepsExactlyTheUnmarkedMessages) {
  const std::vector<std::set<std::int32_t>> cases = {
      {}, {5}, {4, 5}, {1, 2, 3, 4, 5}, {1}, {3}, {1, 3, 5}, {2, 4}, {1, 2, 3, 4},
  };
  for (const std::set<std::int32_t>& removed : cases) {
    std::string label = "removing";
    for (std::int32_t uid : removed) {
      label += " " + std::to_string(uid);
    }
    std::unique_ptr<VMailbox> mailbox = fill(kTexts);
    mailboxView* view = mailbox->createView(false);
    mailboxView* other = mailbox->createView(false);
    ASSERT_NE(view, nullptr);
    mark(*view, removed);
    ASSERT_TRUE(mailbox->deleteMarkedMessages(*view).ok()) << label;

    std::vector<std::int32_t> kept;
    for (std::int32_t uid = 1; uid <= 5; ++uid) {
      if (removed.count(uid) == 0) {
        kept.push_back(uid);
      }
    }
    EXPECT_EQ(masked(), FileOf(kTexts, kept)) << label;
    EXPECT_EQ(owner_.storageUsed, static_cast<std::int64_t>(masked().size())) << label;
    EXPECT_FALSE(base_.exists(".INBOX.mbox.expunge")) << label;
    for (const messageView& entry : other->seenMessages) {
      EXPECT_EQ(entry.deleted, removed.count(entry.theID)) << label << " uid " << entry.theID;
    }
    EXPECT_EQ(other->hasDeleted, removed.empty() ? 0 : 1) << label;
    // The table still finds every kept text, and a store lands after them.
    for (std::int32_t uid : kept) {
      EXPECT_EQ(mailbox->getMessageSize(uid), kTexts[static_cast<std::size_t>(uid - 1)].size())
          << label;
    }
    ASSERT_TRUE(mailbox->appendMessage("after\r\n", 0, 6, nullptr).ok());
    EXPECT_EQ(mailbox->readMessage(6, 0, 100).value_or(""), "after\r\n") << label;
    mailbox->releaseView(view);
    mailbox->releaseView(other);
    mailbox.reset();

    // A new parse agrees.
    std::unique_ptr<VMailbox> again = open();
    mailboxView* reread = again->createView(false);
    ASSERT_NE(reread, nullptr);
    kept.push_back(6);
    ASSERT_EQ(reread->seenMessages.size(), kept.size()) << label;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(reread->seenMessages[i].theID, kept[i]) << label;
    }
    again->releaseView(reread);
  }
}

TEST_F(VUnixMailboxServiceTest, BytesAfterTheTableSurviveAnExpunge) {
  const std::string external = Separator(50, 50, false) + "written by someone else\r\nwithout end";
  struct Case {
    std::set<std::int32_t> removed;
    std::string expected;
  };
  const Case cases[] = {
      {{2}, FileOf(kTexts, {1}) + external},
      {{1}, FileOf(kTexts, {2}) + external},
      {{1, 2}, external.substr(2)},  // no empty line at the start of the file
  };
  for (const Case& c : cases) {
    std::unique_ptr<VMailbox> mailbox = fill({kTexts[0], kTexts[1]});
    mailboxView* view = mailbox->createView(false);
    ASSERT_NE(view, nullptr);
    {
      std::ofstream out(path(), std::ios::binary | std::ios::app);
      out << external;
    }
    mark(*view, c.removed);
    ASSERT_TRUE(mailbox->deleteMarkedMessages(*view).ok());
    EXPECT_EQ(masked(), c.expected);
    mailbox->releaseView(view);
  }
}

TEST_F(VUnixMailboxServiceTest, RemainsOfAStoreThatCouldNotBeCutDoNotOutliveAnExpunge) {
  // A batch whose failed message could not be cut off keeps its whole messages and leaves
  // the marker holding where the remains begin, for the next open to cut them. An expunge
  // that rewrites the file first must not carry them over, nor leave the marker behind:
  // its offset counts in the old file.
  const std::string remains = Separator(3, 3, false) + "Subject: 3\r\n\r\nthe first li";
  std::unique_ptr<VMailbox> mailbox = fill({kTexts[0], kTexts[1]});
  mailboxView* view = mailbox->createView(false);
  ASSERT_NE(view, nullptr);
  const std::string whole = file();
  base_.write(".INBOX.mbox.store", std::to_string(whole.size()));
  base_.write("INBOX.mbox", whole + remains);
  mark(*view, {1});
  ASSERT_TRUE(mailbox->deleteMarkedMessages(*view).ok());
  EXPECT_EQ(masked(), FileOf(kTexts, {2}));
  EXPECT_FALSE(base_.exists(".INBOX.mbox.store"));
  ASSERT_TRUE(mailbox->appendMessage(kTexts[3], 0, 4, nullptr).ok());
  // The remains were never booked: the failed store gave its bytes back.
  EXPECT_EQ(owner_.storageUsed, static_cast<std::int64_t>(masked().size()));
  mailbox->releaseView(view);
  mailbox.reset();

  std::unique_ptr<VMailbox> again = open();
  mailboxView* reread = again->createView(false);
  ASSERT_NE(reread, nullptr);
  ASSERT_EQ(reread->seenMessages.size(), 2u);
  EXPECT_EQ(again->readMessage(2, 0, 100).value_or(""), kTexts[1]);
  EXPECT_EQ(again->readMessage(3, 0, 100).value_or(""), kTexts[3]);
  again->releaseView(reread);
}

TEST_F(VUnixMailboxServiceTest, KilledExpungeLeavesOldOrNewFileWhole) {
  // Texts of several copy slices each, so the kill can fall inside a copy.
  std::vector<std::string> texts;
  for (char c : {'a', 'b', 'c', 'd'}) {
    texts.push_back(std::string(150000, c) + "\r\n");
  }
  fill(texts);
  const std::string before = file();
  const std::string after = FileOf(texts, {2, 3, 4});
  bool sawOld = false;
  bool sawNew = false;
  bool completed = false;
  for (int killAt = 1; killAt <= 64 && !completed; ++killAt) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child expunges message 1 and dies at the killAt-th step of the work.
      std::unique_ptr<VMailbox> mailbox = open();
      mailboxView* view = mailbox ? mailbox->createView(false) : nullptr;
      if (view == nullptr) {
        _exit(2);
      }
      mark(*view, {1});
      int steps = 0;
      dynamic_cast<VUnixMailbox&>(mailbox->manager())
          .setFaultHookForTesting([&steps, killAt](std::string_view) {
            if (++steps == killAt) {
              ::raise(SIGKILL);
            }
          });
      _exit(mailbox->deleteMarkedMessages(*view).ok() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "kill point " << killAt;
      completed = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "kill point " << killAt;
    }
    const std::string now = file();
    ASSERT_TRUE(now == before || MaskModSeqs(now) == after)
        << "kill point " << killAt << ": " << now.size() << " bytes";
    sawOld = sawOld || now == before;
    sawNew = sawNew || MaskModSeqs(now) == after;
    if (MaskModSeqs(now) == after && !completed) {
      base_.write("INBOX.mbox", before);  // start the next round from the old file
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);
  // Opening again clears a copy left by a killed expunge.
  std::unique_ptr<VMailbox> mailbox = open();
  EXPECT_FALSE(base_.exists(".INBOX.mbox.expunge"));
}

}  // namespace

#include "mailbox/VMailbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailbox/VMailboxTestSupport.h"
#include "mailbox/VMailboxWatcher.h"
#include "tests/support/VTempBase.h"

namespace {

class VMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.write("INBOX.mbox", "");
    owner_.infos["INBOX"].addInt(1, VMailbox::keyUIDNext);
    owner_.infos["INBOX"].addInt(777, VMailbox::keyUIDValidity);
    reopen();
  }
  void reopen() {
    mailbox_.reset();
    VResult<std::unique_ptr<VMailbox>> opened =
        VMailbox::Open("INBOX", owner_, base_.file("INBOX.mbox"));
    ASSERT_TRUE(opened.ok());
    mailbox_ = std::move(opened.value());
  }
  void deliver(int count) {
    for (int i = 0; i < count; ++i) {
      VTextMessage message("Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n");
      ASSERT_TRUE(mailbox_->storeMessage(message, "").ok());
    }
  }
  static std::vector<std::int32_t> Recent(const mailboxView& view) {
    std::vector<std::int32_t> uids;
    for (const messageView& entry : view.seenMessages) {
      if ((entry.flags & kMarkedRecent) != 0) {
        uids.push_back(entry.theID);
      }
    }
    return uids;
  }
  std::int64_t info(std::string_view key) const { return owner_.intInfo("INBOX", key); }

  VTempBase base_;
  VFakeMailboxOwner owner_;
  std::unique_ptr<VMailbox> mailbox_;
};

TEST_F(VMailboxTest, RecentBelongsToTheFirstSessionThatLooks) {
  deliver(2);
  EXPECT_EQ(info(VMailbox::keyFirstRecent), 1);
  mailboxView* status = mailbox_->createView(true);  // a look that keeps Recent
  EXPECT_EQ(Recent(*status), (std::vector<std::int32_t>{1, 2}));
  mailbox_->releaseView(status);
  EXPECT_EQ(info(VMailbox::keyFirstRecent), 1);

  mailboxView* session = mailbox_->createView(false);
  EXPECT_EQ(Recent(*session), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(info(VMailbox::keyFirstRecent), -1);
  mailboxView* later = mailbox_->createView(false);
  EXPECT_TRUE(Recent(*later).empty());

  // Mail that arrives while sessions look is new, and recent, in each of them.
  deliver(1);
  EXPECT_EQ(info(VMailbox::keyFirstRecent), -1);
  for (mailboxView* view : {session, later}) {
    ASSERT_EQ(view->newMessages.size(), 1u);
    EXPECT_EQ(view->newMessages[0].theID, 3);
    EXPECT_EQ(view->newMessages[0].flags, kMarkedRecent);
    EXPECT_EQ(view->newMessages[0].internalDate, 889106829u);
  }
  mailbox_->releaseView(session);
  mailbox_->releaseView(later);

  // With nobody looking, the first arrival starts the recent ones again.
  deliver(2);
  EXPECT_EQ(info(VMailbox::keyFirstRecent), 4);
  mailboxView* next = mailbox_->createView(false);
  EXPECT_EQ(Recent(*next), (std::vector<std::int32_t>{4, 5}));
  mailbox_->releaseView(next);
}

TEST_F(VMailboxTest, TwoViewsSeeEachOthersNews) {
  deliver(3);
  mailboxView* a = mailbox_->createView(false);
  mailboxView* b = mailbox_->createView(false);
  deliver(1);
  a->seenMessages[0].flags |= kMarkedDeleted;  // a's own deletion mark
  b->seenMessages[1].flags |= kMarkedDeleted;

  const std::int32_t ids[] = {1, 2, 4};
  EXPECT_TRUE(mailbox_->updateMessageFlags(kSeen | kMarkedRecent, 1, ids, a));
  EXPECT_EQ(a->hasUpdated, 0);
  EXPECT_EQ(b->hasUpdated, 1);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a->seenMessages[i].updated, 0) << i;
    EXPECT_EQ(b->seenMessages[i].updated, 1) << i;
    EXPECT_TRUE(a->seenMessages[i].flags & kSeen) << i;
    EXPECT_TRUE(b->seenMessages[i].flags & kSeen) << i;
  }
  EXPECT_EQ(a->seenMessages[2].flags & kSeen, 0);
  // Each keeps its own deletion marks.
  EXPECT_TRUE(a->seenMessages[0].flags & kMarkedDeleted);
  EXPECT_FALSE(b->seenMessages[0].flags & kMarkedDeleted);
  EXPECT_TRUE(b->seenMessages[1].flags & kMarkedDeleted);
  EXPECT_FALSE(a->seenMessages[1].flags & kMarkedDeleted);
  // New messages take the flags and keep their Recent mark.
  EXPECT_EQ(a->newMessages[0].flags, kSeen | kMarkedRecent);
  EXPECT_EQ(b->newMessages[0].flags, kSeen | kMarkedRecent);

  // b expunges its marked message: a's entry stays in place, marked deleted.
  ASSERT_TRUE(mailbox_->deleteMarkedMessages(*b).ok());
  EXPECT_EQ(a->hasDeleted, 1);
  ASSERT_EQ(a->seenMessages.size(), 3u);
  EXPECT_EQ(a->seenMessages[1].deleted, 1);
  EXPECT_EQ(a->seenMessages[0].deleted, 0);
  EXPECT_EQ(b->seenMessages[1].deleted, 1);
  EXPECT_EQ(mailbox_->getMessageSize(2), 0u);
  EXPECT_GT(mailbox_->getMessageSize(1), 0u);

  // A third view, made after the new message came, removes it: it leaves the others' news.
  mailboxView* c = mailbox_->createView(false);
  ASSERT_EQ(c->seenMessages.size(), 3u);
  EXPECT_EQ(c->seenMessages[2].theID, 4);
  c->seenMessages[2].flags |= kMarkedDeleted;
  ASSERT_TRUE(mailbox_->deleteMarkedMessages(*c).ok());
  EXPECT_TRUE(a->newMessages.empty());
  EXPECT_TRUE(b->newMessages.empty());
  EXPECT_EQ(c->seenMessages[2].deleted, 1);
  mailbox_->releaseView(c);
  mailbox_->releaseView(a);
  mailbox_->releaseView(b);
}

TEST_F(VMailboxTest, FlagChangesReportUnknownUIDs) {
  deliver(3);
  mailboxView* view = mailbox_->createView(false);
  const std::int32_t ids[] = {1, 0, 99, 3};
  EXPECT_FALSE(mailbox_->updateMessageFlags(kFlagged, 1, ids, nullptr));
  EXPECT_EQ(view->seenMessages[0].flags & kFlagged, kFlagged);
  EXPECT_EQ(view->seenMessages[1].flags & kFlagged, 0);
  EXPECT_EQ(view->seenMessages[2].flags & kFlagged, kFlagged);
  const std::int32_t zeroOnly[] = {0};
  EXPECT_TRUE(mailbox_->updateMessageFlags(kFlagged, 1, zeroOnly, nullptr));
  mailbox_->releaseView(view);
}

TEST_F(VMailboxTest, DisabledAccountRefusesDeliveryButNotAppend) {
  owner_.enabled = false;
  VTextMessage message("x\r\n");
  VStatus stored = mailbox_->storeMessage(message, "");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.text(), "account disabled");
  EXPECT_TRUE(mailbox_->appendMessage("x\r\n", 0, 0, nullptr).ok());
}

TEST_F(VMailboxTest, LostUIDCounterIsRestoredFromTheFile) {
  deliver(3);
  owner_.infos["INBOX"].remove(VMailbox::keyUIDNext);
  reopen();
  owner_.now = 40000;
  std::int32_t uid = 0;
  ASSERT_TRUE(mailbox_->appendMessage("x\r\n", 0, 0, &uid).ok());
  EXPECT_EQ(uid, 4);
  EXPECT_EQ(info(VMailbox::keyUIDNext), 5);
  EXPECT_EQ(info(VMailbox::keyUIDValidity), 10000);

  // A counter behind the file is moved past it when the mailbox is parsed.
  owner_.infos["INBOX"].addInt(2, VMailbox::keyUIDNext);
  reopen();
  mailboxView* view = mailbox_->createView(false);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(info(VMailbox::keyUIDNext), 5);
  EXPECT_EQ(info(VMailbox::keyUIDValidity), 10001);  // never the same value twice
  mailbox_->releaseView(view);

  // A counter that cannot be saved stops the store: its UID could be given twice.
  owner_.failImmediateWrites = true;
  VStatus status = mailbox_->appendMessage("y\r\n", 0, 0, nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), "cannot store: failed to save the mailbox UID counter");
}

// An exception that leaves an IDLE must not leave its descriptor with the mailbox, which
// would then write into whatever file reuses the number.
TEST_F(VMailboxTest, WatcherLeavesTheMailboxWhenAnExceptionEndsItsScope) {
  int watched = -1;
  try {
    VMailboxWatcher watcher(mailbox_.get());
    watched = watcher.fd();
    ASSERT_EQ(mailbox_->watcherCount(), 1U);
    deliver(1);
    std::uint64_t wakes = 0;
    EXPECT_EQ(::read(watched, &wakes, sizeof wakes), static_cast<ssize_t>(sizeof wakes));
    throw std::runtime_error("out of memory while reporting");
  } catch (const std::runtime_error&) {
  }
  EXPECT_GE(watched, 0);
  EXPECT_EQ(mailbox_->watcherCount(), 0U);
  EXPECT_EQ(::fcntl(watched, F_GETFD), -1);  // and the descriptor is closed
  EXPECT_EQ(VMailboxWatcher(nullptr).fd(), -1);
}

// A parked idler is woken by a call, not a descriptor: each change calls it, it takes no
// descriptor, and once the watcher is gone no change calls it again.
TEST_F(VMailboxTest, WatcherByCallIsCalledOnChangesUntilItGoes) {
  int calls = 0;
  {
    VMailboxWatcher watcher(mailbox_.get(), [&calls] { ++calls; });
    EXPECT_EQ(watcher.fd(), -1);
    ASSERT_EQ(mailbox_->watcherCount(), 1U);
    deliver(2);
    EXPECT_GE(calls, 1);
  }
  const int before = calls;
  EXPECT_EQ(mailbox_->watcherCount(), 0U);
  deliver(1);
  EXPECT_EQ(calls, before);
}

TEST(VMailboxUIDValidityTest, NeverZeroNeverRepeated) {
  struct Case {
    std::optional<std::int64_t> last;
    std::uint32_t now;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 4000, 1000},
      {std::nullopt, 0, 1},  // never 0, even with a clock at 0
      {999, 4000, 1000},
      {1000, 4000, 1001},  // same second: one more
      {5000, 4000, 5001},  // clock went back
      {0, 3, 1},
      {4294967295, 8, 1},  // range exhausted: start low, never 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextUIDValidity(c.last, c.now), c.expected)
        << "last " << c.last.value_or(-1) << " now " << c.now;
  }
}

}  // namespace

#include "mailbox/VClosedMailboxCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VFileDescriptor.h"
#include "mailbox/VMailbox.h"
#include "mailbox/VMailboxTestSupport.h"
#include "mailbox/VUnixMailbox.h"
#include "tests/support/VTempBase.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sets the file's modification time `secondsAgo` seconds back (nanoseconds kept non-zero,
// so it reads as a file system with fine times): the state closed after it is not racy.
void AgeFile(const std::string& path, int secondsAgo) {
  struct timespec times[2] = {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[0].tv_nsec = 123456789;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class VClosedMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VClosedMailboxCache::Shared().clear();
    VClosedMailboxCache::Shared().setLimits(VClosedMailboxCache::kDefaultBytes,
                                            std::chrono::seconds(600));
    base_.write("INBOX.mbox", "");
    owner_.infos["INBOX"].addInt(1, VMailbox::keyUIDNext);
    owner_.infos["INBOX"].addInt(777, VMailbox::keyUIDValidity);
    open();
    for (int i = 0; i < 3; ++i) {
      VTextMessage message("Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n");
      ASSERT_TRUE(mailbox_->storeMessage(message, "").ok());
    }
    mailbox_.reset();
    // Once the file has aged, a close keeps the table.
    AgeFile(path(), 3600);
    open();
    ASSERT_EQ(subjects(), (std::vector<std::string>{"0", "1", "2"}));
    mailbox_->textCache().keep(1, VMessageTextCache::Kind::kEnvelope, "(envelope of 1)");
    mailbox_.reset();
    ASSERT_EQ(VClosedMailboxCache::Shared().entryCount(), 1U);
  }
  void TearDown() override {
    mailbox_.reset();
    VClosedMailboxCache::Shared().clear();
  }
  std::string path() const { return base_.file("INBOX.mbox"); }
  void open() {
    mailbox_.reset();
    VResult<std::unique_ptr<VMailbox>> opened = VMailbox::Open("INBOX", owner_, path());
    ASSERT_TRUE(opened.ok());
    mailbox_ = std::move(opened.value());
  }
  // The Subject of every message, in order, read from the file through a view.
  std::vector<std::string> subjects() {
    mailboxView* view = mailbox_->createView(false);
    std::vector<std::string> result;
    if (view == nullptr) {
      return result;
    }
    {
      VSharedGuard shared(mailbox_->lock());
      for (const messageView& entry : view->seenMessages) {
        const std::string text = mailbox_->readMessage(entry.theID, 0, 1000).value_or("");
        const std::size_t at = text.find("Subject: ");
        result.push_back(at == std::string::npos ? "?" : text.substr(at + 9, 1));
      }
    }
    mailbox_->releaseView(view);
    return result;
  }
  // Reopens and reads the subjects; `reused` tells whether the kept table served.
  std::vector<std::string> reopenedSubjects(bool& reused) {
    const std::uint64_t before = VClosedMailboxCache::Shared().reuses();
    open();
    std::vector<std::string> result = subjects();
    reused = VClosedMailboxCache::Shared().reuses() == before + 1;
    return result;
  }

  VTempBase base_;
  VFakeMailboxOwner owner_;
  std::unique_ptr<VMailbox> mailbox_;
};

TEST_F(VClosedMailboxTest, ReopenTakesTheKeptTableAndTexts) {
  bool reused = false;
  EXPECT_EQ(reopenedSubjects(reused), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(reused);
  EXPECT_EQ(mailbox_->textCache().find(1, VMessageTextCache::Kind::kEnvelope), "(envelope of 1)");
}

// Changes made while no session has the mailbox open, by another program.
TEST_F(VClosedMailboxTest, ChangeBehindTheServerIsParsedAgain) {
  const std::string original = base_.read("INBOX.mbox");
  const std::size_t subject = original.find("Subject: 1");
  ASSERT_NE(subject, std::string::npos);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"appended",
       [&] {
         // A copy of the first message under UID 9 (the separator ends with the UID).
         std::string copy = original.substr(0, original.find("\r\nFrom ", 1));
         copy.replace(copy.find("Subject: 0"), 10, "Subject: 9");
         const std::size_t lineEnd = copy.find('\n') - (copy[copy.find('\n') - 1] == '\r');
         copy.replace(lineEnd - 12, 12, "000000000009");
         base_.write("INBOX.mbox", original + "\r\n" + copy);  // an empty line first
       },
       {"0", "1", "2", "9"}},
      {"rewritten in place, same size",
       [&] {
         std::string text = original;
         text[subject + 9] = 'X';
         VFileDescriptor fd(::open(path().c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0),
                   static_cast<ssize_t>(text.size()));
       },
       {"0", "X", "2"}},
      {"replaced by another file",
       [&] {
         std::string text = original;
         text[subject + 9] = 'Y';
         base_.write("INBOX.new", text);
         ASSERT_EQ(std::rename(base_.file("INBOX.new").c_str(), path().c_str()), 0);
       },
       {"0", "Y", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mailbox_.reset();
    base_.write("INBOX.mbox", original);
    AgeFile(path(), 3600);
    open();
    ASSERT_EQ(subjects().size(), 3U);
    mailbox_.reset();
    ASSERT_EQ(VClosedMailboxCache::Shared().entryCount(), 1U);
    c.change();
    bool reused = true;
    EXPECT_EQ(reopenedSubjects(reused), c.expected);
    EXPECT_FALSE(reused);
    EXPECT_FALSE(mailbox_->textCache().find(1, VMessageTextCache::Kind::kEnvelope));
  }
}

// Another program writes while a session has the mailbox open: the table serves that open
// as it always has, but is not kept, whether or not the server writes after it.
TEST_F(VClosedMailboxTest, ChangeWhileOpenIsNotKept) {
  for (const bool serverWritesAfter : {false, true}) {
    SCOPED_TRACE(serverWritesAfter ? "server writes after" : "no server write");
    AgeFile(path(), 3600);
    open();
    ASSERT_EQ(subjects().size(), 3U);
    std::string text = base_.read("INBOX.mbox");
    text[text.find("Subject: 1") + 9] = 'Z';
    {
      VFileDescriptor fd(::open(path().c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    AgeFile(path(), 1800);
    if (serverWritesAfter) {
      const std::int32_t ids[] = {1};
      ASSERT_TRUE(mailbox_->updateMessageFlags(kSeen, 1, ids, nullptr));
      AgeFile(path(), 1700);
    }
    mailbox_.reset();
    EXPECT_EQ(VClosedMailboxCache::Shared().entryCount(), 0U);
    bool reused = true;
    EXPECT_EQ(reopenedSubjects(reused), (std::vector<std::string>{"0", "Z", "2"}));
    EXPECT_FALSE(reused);
    mailbox_.reset();
  }
}

TEST_F(VClosedMailboxTest, RemovedOrRenamedMailboxDropsItsTable) {
  std::int64_t removed = 0;
  ASSERT_TRUE(VMailboxManager::renameMailboxFile(path(), base_.file("Old.mbox")).ok());
  EXPECT_EQ(VClosedMailboxCache::Shared().entryCount(), 0U);
  ASSERT_TRUE(VMailboxManager::renameMailboxFile(base_.file("Old.mbox"), path()).ok());
  AgeFile(path(), 3600);
  open();
  ASSERT_EQ(subjects().size(), 3U);
  mailbox_.reset();
  ASSERT_EQ(VClosedMailboxCache::Shared().entryCount(), 1U);
  ASSERT_TRUE(VMailboxManager::removeMailboxFile(path(), removed).ok());
  EXPECT_EQ(VClosedMailboxCache::Shared().entryCount(), 0U);
}

// The cache alone, with states that stand for unchanged files and a clock of its own.
class VClosedMailboxCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.setClockForTesting([this] { return now_; });
  }
  static VClosedMailboxCache::VState State(std::size_t messages) {
    VClosedMailboxCache::VState state;
    state.identity.modifiedNanos = 1000000000LL * 1000;
    state.keptAtNanos = state.identity.modifiedNanos + 1000000000LL * 10;
    state.messages.resize(messages);
    return state;
  }

  VClosedMailboxCache cache_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(VClosedMailboxCacheTest, ByteBoundDropsTheLeastRecentlyClosed) {
  const std::size_t one = State(1000).bytes();
  cache_.setLimits(2 * one + one / 2, std::chrono::seconds(600));
  cache_.keep("/a", State(1000));
  cache_.keep("/b", State(1000));
  ASSERT_TRUE(cache_.take("/a"));  // taken and kept again: now the most recent
  cache_.keep("/a", State(1000));
  cache_.keep("/c", State(1000));
  EXPECT_EQ(cache_.entryCount(), 2U);
  EXPECT_LE(cache_.bytes(), 2 * one + one / 2);
  EXPECT_FALSE(cache_.take("/b"));
  EXPECT_TRUE(cache_.take("/a"));
  EXPECT_TRUE(cache_.take("/c"));
  // A state larger than the whole bound is not kept; 0 keeps nothing.
  cache_.keep("/big", State(3000));
  EXPECT_FALSE(cache_.take("/big"));
  cache_.setLimits(0, std::chrono::seconds(600));
  cache_.keep("/a", State(1));
  EXPECT_EQ(cache_.entryCount(), 0U);
}

TEST_F(VClosedMailboxCacheTest, EntriesExpire) {
  cache_.setLimits(VClosedMailboxCache::kDefaultBytes, std::chrono::seconds(60));
  cache_.keep("/old", State(1));
  now_ += std::chrono::seconds(30);
  cache_.keep("/new", State(1));
  now_ += std::chrono::seconds(31);
  EXPECT_FALSE(cache_.take("/old"));
  EXPECT_TRUE(cache_.take("/new"));
}

TEST_F(VClosedMailboxCacheTest, ForgetUnderDropsAPathAndWhatLiesBelowIt) {
  for (const char* path : {"/d/user.macnt/INBOX.mbox", "/d/user.macnt/a.folder/b.mbox",
                           "/d/user.macntx/INBOX.mbox", "/d/other.mbox"}) {
    cache_.keep(path, State(1));
  }
  cache_.forgetUnder("/d/user.macnt/");
  cache_.forgetUnder("/d/other.mbox");
  EXPECT_EQ(cache_.entryCount(), 1U);
  EXPECT_TRUE(cache_.take("/d/user.macntx/INBOX.mbox"));
}

// The main settings keys: read within their ranges, a bad value keeps the previous limits.
TEST(VClosedMailboxSettingsTest, KeysSetTheLimitsAndBadValuesKeepThem) {
  VClosedMailboxCache& cache = VClosedMailboxCache::Shared();
  VSettings settings;
  settings.addInt(1000, VClosedMailboxCache::keyClosedMailboxCacheSize);
  settings.addInt(5, VClosedMailboxCache::keyClosedMailboxCacheTime);
  ASSERT_TRUE(VClosedMailboxCache::SetSettings(settings));
  VSettings bad;
  bad.addInt(-1, VClosedMailboxCache::keyClosedMailboxCacheSize);
  EXPECT_FALSE(VClosedMailboxCache::SetSettings(bad));
  VSettings now;
  VClosedMailboxCache::GetSettings(now);
  EXPECT_EQ(*now.find(VClosedMailboxCache::keyClosedMailboxCacheSize)->asString(), "1000");
  EXPECT_EQ(*now.find(VClosedMailboxCache::keyClosedMailboxCacheTime)->asString(), "5s");
  cache.setLimits(VClosedMailboxCache::kDefaultBytes,
                  std::chrono::seconds(VClosedMailboxCache::kDefaultSeconds));
}

TEST(VClosedMailboxRacyTest, WriteWithinTheTimestampGranuleIsNotTrusted) {
  constexpr std::int64_t kSecond = 1000000000;
  struct Case {
    std::int64_t modified;
    std::int64_t keptAt;
    bool racy;
  };
  const Case cases[] = {
      {100 * kSecond + 5, 100 * kSecond + 5, true},                  // same instant
      {100 * kSecond + 5, 100 * kSecond + 5 + kSecond / 100, true},  // within a tick
      {100 * kSecond + 5, 101 * kSecond, false},                     // well after
      {100 * kSecond, 101 * kSecond, true},  // whole seconds: a coarse file system
      {100 * kSecond, 103 * kSecond, false},
  };
  for (const Case& c : cases) {
    VClosedMailboxCache::VFileIdentity identity;
    identity.modifiedNanos = c.modified;
    EXPECT_EQ(VClosedMailboxCache::IsRacy(identity, c.keptAt), c.racy)
        << c.modified << " " << c.keptAt;
  }
}

}  // namespace

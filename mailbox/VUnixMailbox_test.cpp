/*
 * Tests the Unix mbox mailbox manager through the VMailbox front end. Each test writes a mailbox
 * file into a temporary base and opens it with VMailbox::Open against a fake owner, which records
 * info values, quota use and counter writes. The test then stores, appends, changes flags or
 * reopens, and compares the file bytes with separators built by ComposeUnixSeparator. Mod-sequence
 * fields are masked on both sides, so the expectations only pin bytes the test controls. Crash
 * tests capture the file and the store marker part-way through a write, then reopen with them to
 * check that opening cuts unfinished stores.
 */
#include "mailbox/VUnixMailbox.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "mailbox/VMailbox.h"
#include "mailbox/VMailboxTestSupport.h"
#include "mailbox/VUnixMailboxFormat.h"
#include "tests/support/VTempBase.h"

namespace {

// Builds the expected separator for one message and masks its mod-sequences the same way masked()
// masks the file, so a comparison ignores whatever mod-sequence the manager chose. In these tests
// `first` is true only for the message at the start of the file.
std::string Separator(std::int32_t uid, messageFlags flags, std::uint32_t date,
                      std::string_view returnPath, bool first) {
  messageElement element;
  element.theID = uid;
  element.flags = flags;
  element.internalDate = date;
  return MaskModSeqs(ComposeUnixSeparator(element, first, returnPath));
}

// SetUp opens an empty INBOX.mbox, so every test starts with a mailbox that holds no messages and
// whose next UID is 1.
class VUnixMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override { open(""); }

  // The old mailbox is reset before the file is rewritten, so its manager lets go of the file
  // before the new content lands. A failed open leaves mailbox_ empty.
  void open(std::string_view content) {
    mailbox_.reset();
    base_.write("INBOX.mbox", content);
    VResult<std::unique_ptr<VMailbox>> opened = VMailbox::Open("INBOX", owner_, path());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    mailbox_ = std::move(opened.value());
  }
  std::string path() const { return base_.file("INBOX.mbox"); }
  std::string file() const { return base_.read("INBOX.mbox"); }
  std::string masked() const { return MaskModSeqs(file()); }
  // dynamic_cast to a reference throws std::bad_cast if the manager is not a VUnixMailbox, so this
  // is only used on the INBOX.mbox mailboxes of the fixture.
  VUnixMailbox& unix() { return dynamic_cast<VUnixMailbox&>(mailbox_->manager()); }

  VTempBase base_;
  VFakeMailboxOwner owner_;
  std::unique_ptr<VMailbox> mailbox_;
};

// The header text given to storeMessage is written after the separator and before the message.
// Every body line starting with "From " gets a '>' in front, so a later parse cannot take it for a
// separator.
TEST_F(VUnixMailboxTest, StoresWriteTheFileByteForByte) {
  VTextMessage first("Subject: one\r\n\r\nFrom here\r\n\r\nFrom there\r\n");
  ASSERT_TRUE(mailbox_->storeMessage(first, "Return-Path: <a@b>\r\n").ok());
  // The first store uses the return path and date that a VTextMessage has when none are given, as
  // the expectation spells out.
  std::string expected = Separator(1, 0, 889106829, "<sender@example.com>", true) +
                         "Return-Path: <a@b>\r\nSubject: one\r\n\r\n>From here\r\n\r\n"
                         ">From there\r\n";
  EXPECT_EQ(masked(), expected);

  // Bare LF line ends, and a last line without its line end.
  VTextMessage second("a\nb\n\nFrom x\nlast", "<>", 1709210096);
  ASSERT_TRUE(mailbox_->storeMessage(second, "").ok());
  expected += Separator(2, 0, 1709210096, "<>", false) + "a\r\nb\r\n\r\n>From x\r\nlast\r\n";
  EXPECT_EQ(masked(), expected);

  std::int32_t uid = 0;
  // A lone CR also becomes CR LF. The expectation shows kMarkedDeleted is not written to the
  // separator, only kSeen, and an appended message carries "<Unknown>" as its return path.
  ASSERT_TRUE(
      mailbox_->appendMessage("From start\rline", kSeen | kMarkedDeleted, 951782400, &uid).ok());
  EXPECT_EQ(uid, 3);
  expected += Separator(3, kSeen, 951782400, "<Unknown>", false) + "From start\r\nline\r\n";
  EXPECT_EQ(masked(), expected);
  // storageUsed equals the whole file size because each store charges every byte it wrote,
  // separators included. UIDNext is the highest UID 3 plus 1.
  EXPECT_EQ(owner_.storageUsed, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(owner_.intInfo("INBOX", VMailbox::keyUIDNext), 4);
}

// createView parses the file into the message table. The message appended after it must be
// reachable without a second parse.
TEST_F(VUnixMailboxTest, ParsedTableReadsBackWhatWasStored) {
  // The empty text and the 100000-byte text test the edges of the size and offset bookkeeping.
  const std::string texts[] = {"one\r\n", "", std::string(100000, 'x') + "\r\ntwo\r\n"};
  for (const std::string& text : texts) {
    ASSERT_TRUE(mailbox_->appendMessage(text, kFlagged, 1, nullptr).ok());
  }
  mailboxView* view = mailbox_->createView(false);
  ASSERT_NE(view, nullptr);
  // A store after the parse extends the table directly.
  ASSERT_TRUE(mailbox_->appendMessage("late\r\n", 0, 2, nullptr).ok());
  const std::string all[] = {texts[0], texts[1], texts[2], "late\r\n"};
  for (std::int32_t uid = 1; uid <= 4; ++uid) {
    const std::string& text = all[uid - 1];
    EXPECT_EQ(mailbox_->getMessageSize(uid), text.size()) << uid;
    // A length far beyond the text returns the whole message. An empty message returns no value at
    // all, which is what the next check pins.
    const std::optional<std::string> whole = mailbox_->readMessage(uid, 0, 1u << 30);
    EXPECT_EQ(whole.value_or(""), text) << uid;
    EXPECT_EQ(whole.has_value(), !text.empty()) << uid;
    if (text.size() > 3) {
      EXPECT_EQ(mailbox_->readMessage(uid, 2, 2).value_or(""), text.substr(2, 2)) << uid;
    }
    // Reading at or past the end, or with zero length, yields no value rather than an empty
    // string.
    EXPECT_FALSE(mailbox_->readMessage(uid, text.size(), 10).has_value()) << uid;
    EXPECT_FALSE(mailbox_->readMessage(uid, 0, 0).has_value()) << uid;
  }
  // An unknown UID has size 0 and cannot be read.
  EXPECT_EQ(mailbox_->getMessageSize(99), 0u);
  EXPECT_FALSE(mailbox_->readMessage(99, 0, 10).has_value());
  mailbox_->releaseView(view);
}

TEST_F(VUnixMailboxTest, FailedStoreLeavesTheFileAsItWas) {
  ASSERT_TRUE(mailbox_->appendMessage("kept\r\n", 0, 5, nullptr).ok());
  const std::string before = masked();
  const std::int64_t usedBefore = owner_.storageUsed;

  // failAt makes the message source fail once 4000 of its 5002 bytes have been read. The store
  // must then remove what it had already written and give the charged bytes back.
  VTextMessage broken(std::string(5000, 'y') + "\r\n");
  broken.failAt = 4000;
  VStatus status = mailbox_->storeMessage(broken, "X-Real-To: <u@x>\r\n");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), "failed to read the message file");
  EXPECT_EQ(masked(), before);
  EXPECT_EQ(owner_.storageUsed, usedBefore);

  // Ten bytes of room is less than the 26-byte line plus its separator, so both store and append
  // are refused before anything is written.
  owner_.maxAccountSize = owner_.storageUsed + 10;
  VTextMessage big("a line that does not fit\r\n");
  status = mailbox_->storeMessage(big, "");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), "account is full (quota exceeded)");
  status = mailbox_->appendMessage("a line that does not fit\r\n", 0, 0, nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), "account is full (quota exceeded)");
  EXPECT_EQ(masked(), before);

  // UIDs taken by failed stores (2 and 3; a refused store takes none) are not given again.
  owner_.maxAccountSize = -1;
  std::int32_t uid = 0;
  ASSERT_TRUE(mailbox_->appendMessage("next\r\n", 0, 0, &uid).ok());
  EXPECT_EQ(uid, 4);
}

// A view is open, so the stored messages must show up in view->newMessages without a new parse.
TEST_F(VUnixMailboxTest, BatchStoresEveryMessageWithOneCounterWrite) {
  ASSERT_TRUE(mailbox_->appendMessage("before\r\n", 0, 5, nullptr).ok());
  mailboxView* view = mailbox_->createView(false);
  ASSERT_NE(view, nullptr);
  std::string expected = masked();
  const int writesBefore = owner_.immediateWrites;
  VTextMessage one("one\r\n", "<a@x>", 100);
  VTextMessage two("From two\n", "<>", 200);  // the first line follows the separator: as it is
  VTextMessage three("three", "<c@x>", 300);
  // Each VQueuedStore pairs a message with the header text written before it.
  const VQueuedStore batch[] = {{&one, "X-Real-To: a\r\n"}, {&two, ""}, {&three, "X-B: c\r\n"}};
  const VBatchStoreResult result = mailbox_->storeMessages(batch);
  ASSERT_TRUE(result.status.ok()) << result.status.text();
  EXPECT_EQ(result.stored, 3u);
  expected += Separator(2, 0, 100, "<a@x>", false) + "X-Real-To: a\r\none\r\n" +
              Separator(3, 0, 200, "<>", false) + "From two\r\n" +
              Separator(4, 0, 300, "<c@x>", false) + "X-B: c\r\nthree\r\n";
  EXPECT_EQ(masked(), expected);
  // Three messages cost one immediate write, which is the UID counter after the batch rather than
  // once per message.
  EXPECT_EQ(owner_.immediateWrites - writesBefore, 1);  // the UID counter, once
  EXPECT_EQ(owner_.intInfo("INBOX", VMailbox::keyUIDNext), 5);
  EXPECT_EQ(owner_.storageUsed, static_cast<std::int64_t>(expected.size()));
  ASSERT_EQ(view->newMessages.size(), 3u);
  EXPECT_EQ(view->newMessages[2].theID, 4);
  EXPECT_EQ(view->newMessages[2].internalDate, 300u);
  EXPECT_EQ(mailbox_->readMessage(3, 0, 100).value_or(""), "From two\r\n");
  // A finished batch removes the store marker.
  EXPECT_FALSE(base_.exists(".INBOX.mbox.store"));
  mailbox_->releaseView(view);
}

// A message that fails in the middle of a batch: the ones before it are kept (and flushed),
// nothing of it stays, the ones after it are not tried, and the file reads back whole.
TEST_F(VUnixMailboxTest, BatchFailurePartWayKeepsTheMessagesBefore) {
  struct Case {
    const char* label;
    bool readError;  // else the account's quota stops the second message
    const char* text;
  };
  const Case cases[] = {
      {"read error", true, "failed to read the message file"},
      {"quota", false, "account is full (quota exceeded)"},
  };
  for (const Case& c : cases) {
    // The owner is replaced so quota, info and counters start fresh for each case before the empty
    // mailbox is opened.
    mailbox_.reset();
    owner_ = VFakeMailboxOwner();
    open("");
    VTextMessage first("first\r\n");
    VTextMessage second(std::string(5000, 'y') + "\r\n");
    VTextMessage third("third\r\n");
    if (c.readError) {
      second.failAt = 4000;
    } else {
      // 2000 bytes leaves room for the first message and its separator but not for the 5002-byte
      // second one.
      owner_.maxAccountSize = 2000;
    }
    const VQueuedStore batch[] = {{&first, "X-A: 1\r\n"}, {&second, ""}, {&third, ""}};
    const VBatchStoreResult result = mailbox_->storeMessages(batch);
    EXPECT_EQ(result.stored, 1u) << c.label;
    EXPECT_EQ(result.status.text(), c.text) << c.label;
    const std::string kept =
        Separator(1, 0, 889106829, "<sender@example.com>", true) + "X-A: 1\r\nfirst\r\n";
    EXPECT_EQ(masked(), kept) << c.label;
    EXPECT_EQ(owner_.storageUsed, static_cast<std::int64_t>(kept.size())) << c.label;
    EXPECT_FALSE(base_.exists(".INBOX.mbox.store")) << c.label;
    // The UIDs of the batch are spent; the next store follows them.
    owner_.maxAccountSize = -1;
    // The batch spent UIDs 2 and 3, so this store of the third message gets UID 4, which the
    // reopened view checks.
    ASSERT_TRUE(mailbox_->storeMessage(third, "").ok()) << c.label;
    // Reopening from the current bytes forces a fresh parse, so the checks read what is really in
    // the file.
    open(file());
    mailboxView* view = mailbox_->createView(false);
    ASSERT_NE(view, nullptr) << c.label;
    ASSERT_EQ(view->seenMessages.size(), 2u) << c.label;
    EXPECT_EQ(view->seenMessages[1].theID, 4) << c.label;
    EXPECT_EQ(mailbox_->readMessage(1, 0, 100).value_or(""), "X-A: 1\r\nfirst\r\n") << c.label;
    EXPECT_EQ(mailbox_->readMessage(4, 0, 100).value_or(""), "third\r\n") << c.label;
    mailbox_->releaseView(view);
  }
}

// A message source that runs a probe when its text is first read.
class VProbedMessage : public VTextMessage {
 public:
  // Wraps a text message and runs the probe on the first readText call only.
  VProbedMessage(std::string text, std::function<void()> probe)
      : VTextMessage(std::move(text)), probe_(std::move(probe)) {}
  VResult<std::size_t> readText(std::uint64_t offset, char* buffer, std::size_t length) override {
    if (probe_) {
      // std::exchange clears probe_ before the old function runs, so later reads of the same
      // message, and reads from inside the probe, skip it.
      std::exchange(probe_, nullptr)();
    }
    return VTextMessage::readText(offset, buffer, length);
  }

 private:
  std::function<void()> probe_;
};

// The batch is flushed once, at its end: a crash while it is written (none of its messages
// reported yet) must take every message of it away at the next open.
TEST_F(VUnixMailboxTest, CrashDuringABatchCutsTheWholeBatch) {
  ASSERT_TRUE(mailbox_->appendMessage("kept\r\n", 0, 5, nullptr).ok());
  const std::string before = masked();
  std::string fileAtCrash;
  std::string markerAtCrash;
  VTextMessage first("first\r\n");
  // When the second message's text is first read, the first message is already in the file and the
  // marker still exists. The probe saves both as a crash at that moment would leave them.
  VProbedMessage second("second\r\n", [&] {
    fileAtCrash = masked();
    markerAtCrash = base_.read(".INBOX.mbox.store");
  });
  const VQueuedStore batch[] = {{&first, ""}, {&second, ""}};
  // The batch itself completes. The crash is simulated afterwards by writing back the captured
  // file and marker.
  ASSERT_EQ(mailbox_->storeMessages(batch).stored, 2u);
  ASSERT_NE(fileAtCrash, before) << "the first message was written when the second began";

  mailbox_.reset();
  // The marker must exist before open, because opening is what reads it, cuts the file and removes
  // it.
  base_.write(".INBOX.mbox.store", markerAtCrash);
  open(fileAtCrash);
  EXPECT_EQ(masked(), before);
  EXPECT_FALSE(base_.exists(".INBOX.mbox.store"));
}

TEST_F(VUnixMailboxTest, FlagChangesRewriteOnlyTheFlagField) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mailbox_->appendMessage("text\r\n", 0, 7, nullptr).ok());
  }
  mailboxView* view = mailbox_->createView(false);
  ASSERT_NE(view, nullptr);
  messageFlags stored[3] = {0, 0, 0};
  // Rebuilds the whole expected file from stored[], so any byte that changes outside the flag
  // field makes the comparison fail.
  auto expectedFile = [&stored] {
    std::string text;
    for (std::int32_t uid = 1; uid <= 3; ++uid) {
      text += Separator(uid, stored[uid - 1], 7, "<Unknown>", uid == 1) + "text\r\n";
    }
    return text;
  };
  ASSERT_EQ(masked(), expectedFile());

  struct Step {
    messageFlags flags;
    int operation;
    std::int32_t uid;
    messageFlags stored;  // the flags of `uid` afterwards
  };
  // Operation 1 adds flags, -1 removes them and 0 replaces them. For example, replacing with
  // kDraft, kMarkedDeleted and kMarkedRecent leaves only kDraft, since only stored flags reach the
  // file and the table.
  const Step steps[] = {
      {kSeen, 1, 2, kSeen},
      {kAnswered | kFlagged, 1, 2, kSeen | kAnswered | kFlagged},
      {kAnswered, -1, 2, kSeen | kFlagged},
      {kDraft | kMarkedDeleted | kMarkedRecent, 0, 2, kDraft},
      {kStoredFlags, 0, 3, kStoredFlags},
  };
  for (const Step& s : steps) {
    const std::int32_t ids[] = {s.uid};
    EXPECT_TRUE(mailbox_->updateMessageFlags(s.flags, s.operation, ids, nullptr));
    stored[s.uid - 1] = s.stored;
    EXPECT_EQ(masked(), expectedFile()) << "uid " << s.uid << " flags " << s.stored;
    // The in-memory table must agree with the file after each step.
    EXPECT_EQ(unix().messages()[static_cast<std::size_t>(s.uid - 1)].flags, s.stored);
  }
  mailbox_->releaseView(view);
  // A new parse reads the same flags back from the file.
  open(file());
  mailboxView* again = mailbox_->createView(false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->seenMessages[0].flags, 0);
  EXPECT_EQ(again->seenMessages[1].flags, kDraft);
  EXPECT_EQ(again->seenMessages[2].flags, kStoredFlags);
  mailbox_->releaseView(again);
}

// A file written elsewhere: LF line ends, one separator without a flag and UID field, and no line
// end after the last message.
TEST_F(VUnixMailboxTest, FileWrittenByAnotherProgram) {
  // LF line ends, a damaged separator, and no line end at the very end.
  const std::string foreign =
      "From a@x Thu Mar 05 14:07:09 1998; S_______ 000000000004\n"
      "Subject: first\n\nbody\n\n"
      "From b@x Sat Jan  1 00:00:00 2000\n"
      "Subject: second\n\n"
      "From c@x Thu Mar 05 14:07:09 1998; _A______ 000000000009\n"
      "no end";
  open(foreign);
  // owner_.now is set before the parse, because the parse is what writes the new UID validity.
  owner_.now = 4000;
  mailboxView* view = mailbox_->createView(false);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->seenMessages.size(), 3u);
  // UIDs come from the trailing number of each separator. The damaged separator has none, so it
  // gets the next UID after the last good one (5) and an internal date of 0.
  EXPECT_EQ(view->seenMessages[0].theID, 4);
  EXPECT_EQ(view->seenMessages[0].flags, kSeen);
  EXPECT_EQ(view->seenMessages[1].theID, 5);  // made up after the last good one
  EXPECT_EQ(view->seenMessages[1].internalDate, 0u);
  EXPECT_EQ(view->seenMessages[2].theID, 9);
  // The blank line before the next separator does not belong to the message, and LF ends are
  // returned as stored.
  EXPECT_EQ(mailbox_->readMessage(4, 0, 100).value_or(""), "Subject: first\n\nbody\n");
  EXPECT_EQ(mailbox_->readMessage(9, 0, 100).value_or(""), "no end");
  // Made-up UIDs void the old UID validity; the counter follows the highest UID.
  EXPECT_EQ(owner_.intInfo("INBOX", VMailbox::keyUIDValidity), 1000);
  EXPECT_EQ(owner_.intInfo("INBOX", VMailbox::keyUIDNext), 10);

  // A flag change of the damaged message stays in memory: the file is not touched.
  const std::int32_t damaged[] = {5};
  // The call reports success, but the damaged separator has no field to rewrite, so only the view
  // changes.
  EXPECT_TRUE(mailbox_->updateMessageFlags(kSeen, 1, damaged, nullptr));
  EXPECT_EQ(view->seenMessages[1].flags, kSeen);
  EXPECT_EQ(masked(), foreign);

  // Storing completes the unterminated last line, so the new message is found again.
  ASSERT_TRUE(mailbox_->appendMessage("new\r\n", 0, 3, nullptr).ok());
  EXPECT_EQ(masked(), foreign + "\r\n" + Separator(10, 0, 3, "<Unknown>", false) + "new\r\n");
  EXPECT_EQ(mailbox_->readMessage(9, 0, 100).value_or(""), "no end\r\n");
  mailbox_->releaseView(view);

  // A fresh parse finds the appended message under UID 10, which proves the completed line end
  // kept its separator recognisable.
  open(file());
  mailboxView* again = mailbox_->createView(false);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->seenMessages.size(), 4u);
  EXPECT_EQ(again->seenMessages[3].theID, 10);
  EXPECT_EQ(mailbox_->readMessage(10, 0, 100).value_or(""), "new\r\n");
  mailbox_->releaseView(again);
}

// A file whose name does not end in .mbox still opens, but no view can be made and both store
// paths fail with their own texts.
TEST_F(VUnixMailboxTest, UnknownFileTypeOpensButHoldsNothing) {
  base_.write("Other.data", "whatever");
  owner_.infos["Other"].addInt(1, VMailbox::keyUIDNext);  // as a new mailbox gets it
  VResult<std::unique_ptr<VMailbox>> other =
      VMailbox::Open("Other", owner_, base_.file("Other.data"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value()->createView(false), nullptr);
  VStatus stored = other.value()->appendMessage("x\r\n", 0, 0, nullptr);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.text(), "appending not implemented in this mailbox manager");
  VTextMessage message("x\r\n");
  stored = other.value()->storeMessage(message, "");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.text(), "storing messages in not implemented in this mailbox manager");
}

// Before each store a marker file records the file size in decimal. Opening with a readable marker
// inside the file cuts the file back to that size; in every case opening removes the marker.
TEST_F(VUnixMailboxTest, OpeningCutsAStoreThatACrashInterrupted) {
  constexpr const char* kMarker = ".INBOX.mbox.store";
  ASSERT_TRUE(mailbox_->appendMessage("kept\r\n", 0, 5, nullptr).ok());
  EXPECT_FALSE(base_.exists(kMarker)) << "a complete store leaves no marker";
  VTextMessage broken(std::string(5000, 'y') + "\r\n");
  broken.failAt = 4000;
  ASSERT_FALSE(mailbox_->storeMessage(broken, "").ok());
  EXPECT_FALSE(base_.exists(kMarker)) << "an undone store leaves no marker";

  const std::string whole = masked();
  const std::string size = std::to_string(whole.size());
  // The start of an unfinished third message, as a crash mid-store would leave it.
  const std::string partial = Separator(3, 0, 5, "<Unknown>", false) + "cut sh";
  struct Case {
    const char* label;
    const char* marker;  // null: no marker file
    std::string content;
    std::string expected;
  };
  // Only a readable size no larger than the file cuts it. "999999", "12x", an empty marker and no
  // marker all leave the bytes untouched.
  const Case cases[] = {
      {"crash in the middle of a store", size.c_str(), whole + partial, whole},
      {"crash before the first byte", size.c_str(), whole, whole},
      {"crash while the file was empty", "0", partial, ""},
      {"marker beyond the end", "999999", whole, whole},
      {"unreadable marker", "12x", whole + partial, whole + partial},
      {"empty marker", "", whole + partial, whole + partial},
      {"no marker", nullptr, whole + partial, whole + partial},
  };
  for (const Case& c : cases) {
    mailbox_.reset();
    if (c.marker != nullptr) {
      base_.write(kMarker, c.marker);
    }
    open(c.content);
    EXPECT_EQ(masked(), c.expected) << c.label;
    EXPECT_FALSE(base_.exists(kMarker)) << c.label;
  }

  // The next store follows what was kept directly.
  mailbox_.reset();
  // The marker is written before open, so the cut happens during the open.
  base_.write(kMarker, size);
  open(whole + partial);
  ASSERT_TRUE(mailbox_->appendMessage("after\r\n", 0, 6, nullptr).ok());
  EXPECT_EQ(masked(), whole + Separator(3, 0, 6, "<Unknown>", false) + "after\r\n");

  // Without a marker no store begins.
  const std::string before = masked();
  // A directory at the marker path means no marker can be written, and the store is refused before
  // it touches the file.
  ASSERT_TRUE(std::filesystem::create_directory(base_.file(kMarker)));
  EXPECT_FALSE(mailbox_->appendMessage("refused\r\n", 0, 7, nullptr).ok());
  EXPECT_EQ(masked(), before);
}

// A missing file fails to open. Names with "..", "#", an empty path part or a leading slash are
// refused, and "inbox" in any letter case becomes "INBOX".
TEST_F(VUnixMailboxTest, OpeningChecksNameAndFile) {
  VResult<std::unique_ptr<VMailbox>> missing =
      VMailbox::Open("Sent", owner_, base_.file("Sent.mbox"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().text(), "failed to open the mailbox file");
  base_.write("x.mbox", "");
  for (const char* bad : {"../x", "#x", "a//b", "/etc/x"}) {
    VResult<std::unique_ptr<VMailbox>> refused = VMailbox::Open(bad, owner_, base_.file("x.mbox"));
    EXPECT_FALSE(refused.ok()) << bad;
  }
  VResult<std::unique_ptr<VMailbox>> inbox = VMailbox::Open("inbox", owner_, base_.file("x.mbox"));
  ASSERT_TRUE(inbox.ok());
  EXPECT_EQ(inbox.value()->name(), "INBOX");
}

// Static file helpers: create refuses an existing file, and rename fails when the source is gone.
// Remove adds the file size to the running total (10 + 5 = 15) and leaves the total unchanged when
// it fails. The size of a missing file reads as 0.
TEST(VMailboxManagerTest, WholeFileOperations) {
  VTempBase base;
  const std::string path = base.file("a.mbox");
  ASSERT_TRUE(VMailboxManager::createMailboxFile(path).ok());
  VStatus again = VMailboxManager::createMailboxFile(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.text(), "Failed to created mailbox file");
  base.write("a.mbox", "12345");
  EXPECT_EQ(VMailboxManager::calculateMailboxFileSize(path), 5);
  ASSERT_TRUE(VMailboxManager::renameMailboxFile(path, base.file("b.mbox")).ok());
  EXPECT_FALSE(VMailboxManager::renameMailboxFile(path, base.file("c.mbox")).ok());
  std::int64_t deleted = 10;
  ASSERT_TRUE(VMailboxManager::removeMailboxFile(base.file("b.mbox"), deleted).ok());
  EXPECT_EQ(deleted, 15);
  VStatus gone = VMailboxManager::removeMailboxFile(base.file("b.mbox"), deleted);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.text(), "failed to delete mailbox file");
  EXPECT_EQ(deleted, 15);
  EXPECT_EQ(VMailboxManager::calculateMailboxFileSize(base.file("b.mbox")), 0);
}

}  // namespace

// Separators without mod-sequence and keyword fields parse with modSeq 1 and no keywords, and the
// first change rewrites them with both fields.
TEST_F(VUnixMailboxTest, OldFileGetsTheModSeqFieldOnItsFirstChange) {
  // Separators as versions before mod-sequences wrote them, LF and CR LF line ends, and a
  // damaged one that keeps its changes in memory only.
  const std::string old =
      "From <a@x> Thu Mar 05 14:07:09 1998; S_______ 000000000004\r\n"
      "Subject: one\r\n\r\nbody one\r\n\r\n"
      "From b@x Thu Mar 05 14:07:09 1998; _A______ 000000000005\n"
      "Subject: two\n\nbody two\n\n"
      "From broken\r\nSubject: three\r\n\r\nbody three\r\n";
  open(old);
  mailboxView* view = mailbox_->createView(false);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->nSeenMessages(), 3);
  for (const messageView& entry : view->seenMessages) {
    EXPECT_EQ(entry.modSeq, 1u);
    EXPECT_EQ(entry.keywords, 0u);
  }
  EXPECT_EQ(mailbox_->highestModSeq(), 1u);
  EXPECT_EQ(file(), old);  // opening and viewing change nothing

  VMailbox::VFlagChange change;
  change.flags = kFlagged;
  change.keywords = {"$Junk", "$label1"};
  change.operation = 1;
  const std::int32_t ids[] = {5};
  // Keyword names take bits in the order they first appear, so $Junk is bit 0 and $label1 bit 1,
  // giving K value 3 on UID 5. Its mod-sequence becomes 2.
  EXPECT_TRUE(mailbox_->changeMessageFlags(change, ids, nullptr).allFound);
  EXPECT_EQ(mailbox_->keywordNames(), (std::vector<std::string>{"$Junk", "$label1"}));
  const std::string upgraded = file();
  // The unchanged first separator is upgraded too (M 1, K 0), so the rewrite covers every
  // well-formed separator.
  EXPECT_NE(upgraded.find("From <a@x> M0000000000000001 K0000000000000000 Thu Mar 05"),
            std::string::npos);
  EXPECT_NE(upgraded.find("From b@x M0000000000000002 K0000000000000003 Thu Mar 05 14:07:09 "
                          "1998; _AF_____ 000000000005\n"),
            std::string::npos);
  // The broken separator is left exactly as it was.
  EXPECT_NE(upgraded.find("From broken\r\n"), std::string::npos);
  // After the rewrite, reads at offset 0 must still start at each message's own headers, which
  // shows the stored offsets moved with the longer separators.
  for (std::int32_t uid : {4, 5}) {
    const std::optional<std::string> text = mailbox_->readMessage(uid, 0, 8);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Subject:");
  }
  EXPECT_EQ(view->seenMessages[1].modSeq, 2u);
  EXPECT_EQ(view->seenMessages[1].keywords, 3u);

  // A change under UNCHANGEDSINCE below the message's mod-sequence is refused.
  change.keywords = {"$label1"};
  change.operation = -1;
  change.unchangedSince = 1;
  // UNCHANGEDSINCE 1 is below UID 5's mod-sequence 2, so the change is refused and 5 comes back in
  // `modified`. With 2 it goes through.
  VMailbox::VFlagChangeResult refused = mailbox_->changeMessageFlags(change, ids, nullptr);
  EXPECT_EQ(refused.modified, std::vector<std::int32_t>{5});
  change.unchangedSince = 2;
  EXPECT_TRUE(mailbox_->changeMessageFlags(change, ids, nullptr).modified.empty());
  // The second change removed $label1, leaving bit 0 (value 1). It also removed kFlagged, since
  // change.flags still held it, so only kAnswered is left.
  EXPECT_EQ(view->seenMessages[1].keywords, 1u);
  EXPECT_EQ(view->seenMessages[1].flags & kStoredFlags, kAnswered);
  mailbox_->releaseView(view);

  // A new open reads it all back; an expunge raises the highest mod-sequence in the info.
  const std::int64_t uidNext = owner_.intInfo("INBOX", VMailbox::keyUIDNext);
  // Closing the mailbox writes the highest mod-sequence, 3, into the info.
  mailbox_.reset();
  EXPECT_EQ(owner_.intInfo("INBOX", VMailbox::keyHighestModSeq), 3);
  open(file());
  view = mailbox_->createView(false);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->seenMessages[1].modSeq, 3u);
  EXPECT_EQ(view->seenMessages[1].keywords, 1u);
  EXPECT_EQ(mailbox_->highestModSeq(), 3u);
  // Marking UID 4 deleted in the view and expunging raises the highest mod-sequence to 4.
  view->seenMessages[0].flags =
      static_cast<messageFlags>(view->seenMessages[0].flags | kMarkedDeleted);
  ASSERT_TRUE(mailbox_->deleteMarkedMessages(*view).ok());
  EXPECT_EQ(owner_.intInfo("INBOX", VMailbox::keyHighestModSeq), 4);
  std::int32_t uid = 0;
  ASSERT_TRUE(
      mailbox_->appendMessage("new\r\n", 0, 9, &uid, std::vector<std::string>{"$NotJunk"}).ok());
  EXPECT_GE(uid, uidNext);
  EXPECT_EQ(unix().messages().back().modSeq, 5u);
  EXPECT_EQ(unix().messages().back().keywords, 4u);
  mailbox_->releaseView(view);
}

// The file holds mod-sequence 40 while the info says 9 and marks mod-sequences as open. The store
// must parse the file first and give out 41, then clear the open mark to -1.
TEST_F(VUnixMailboxTest, StoreAfterACrashParsesForTheHighestModSeqOnce) {
  // A kill after flag changes leaves the file ahead of the info and the mark behind: the
  // next delivery must look at the file before it gives out a mod-sequence.
  messageElement element;
  element.theID = 7;
  element.modSeq = 40;
  element.internalDate = 5;
  const std::string crashed = ComposeUnixSeparator(element, true, "<a@x>") + "text\r\n";
  VSettings& info = owner_.infos["INBOX"];
  info.addString("9", VMailbox::keyHighestModSeq);
  info.addString("1", VMailbox::keyModSeqOpen);
  info.addString("8", VMailbox::keyUIDNext);
  open(crashed);
  VTextMessage first("Subject: one\r\n\r\nbody\r\n");
  ASSERT_TRUE(mailbox_->storeMessage(first, "").ok());
  EXPECT_EQ(unix().messages().back().modSeq, 41u);
  EXPECT_EQ(owner_.intInfo("INBOX", VMailbox::keyHighestModSeq), 41);
  EXPECT_EQ(owner_.intInfo("INBOX", VMailbox::keyModSeqOpen), -1);

  // With the info right again, a delivery into a mailbox nobody reads parses nothing.
  open(file());
  VTextMessage second("Subject: two\r\n\r\nbody\r\n");
  ASSERT_TRUE(mailbox_->storeMessage(second, "").ok());
  EXPECT_FALSE(mailbox_->manager().parsed());
  EXPECT_EQ(owner_.intInfo("INBOX", VMailbox::keyHighestModSeq), 42);
  mailboxView* view = mailbox_->createView(false);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->nSeenMessages(), 3);
  EXPECT_EQ(view->seenMessages[2].modSeq, 42u);
  EXPECT_EQ(mailbox_->highestModSeq(), 42u);
  mailbox_->releaseView(view);
}

// Sixty-four names fill every slot, so the message's keyword bits become all ones.
TEST_F(VUnixMailboxTest, KeywordTableHoldsSixtyFourNames) {
  ASSERT_TRUE(mailbox_->appendMessage("text\r\n", 0, 7, nullptr).ok());
  mailboxView* view = mailbox_->createView(false);
  ASSERT_NE(view, nullptr);
  const std::int32_t ids[] = {1};
  VMailbox::VFlagChange change;
  change.operation = 1;
  for (std::size_t i = 0; i < kKeywordSlots; ++i) {
    change.keywords.push_back("$k" + std::to_string(i));
  }
  const VMailbox::VFlagChangeResult all = mailbox_->changeMessageFlags(change, ids, nullptr);
  EXPECT_FALSE(all.keywordsRefused);
  EXPECT_EQ(unix().messages()[0].keywords, ~messageKeywords{0});
  // One more is refused and changes nothing; known names in another letter case still work.
  change.keywords = {"$K3", "$new"};
  EXPECT_TRUE(mailbox_->changeMessageFlags(change, ids, nullptr).keywordsRefused);
  EXPECT_EQ(mailbox_->keywordNames().size(), kKeywordSlots);
  change.keywords = {"$K3", "$K63"};
  change.operation = -1;
  EXPECT_FALSE(mailbox_->changeMessageFlags(change, ids, nullptr).keywordsRefused);
  EXPECT_EQ(unix().messages()[0].keywords,
            ~messageKeywords{0} & ~(messageKeywords{1} << 3) & ~(messageKeywords{1} << 63));
  // Removing a keyword nobody defined is no error.
  change.keywords = {"$never"};
  EXPECT_FALSE(mailbox_->changeMessageFlags(change, ids, nullptr).keywordsRefused);
  mailbox_->releaseView(view);
}

TEST_F(VUnixMailboxTest, KeywordBitsWithoutNamesAreNotGivenAway) {
  // The file says bits 0 and 2 are set, but the info with their names is gone: a new
  // keyword must not take either bit, or messages would show a keyword they never had.
  messageElement element;
  element.theID = 3;
  element.keywords = 0b101;
  element.internalDate = 5;
  // A file whose only message has keyword bits 0 and 2 set, opened with no keyword names in the
  // info.
  open(ComposeUnixSeparator(element, true, "<a@x>") + "text\r\n");
  std::int32_t uid = 0;
  ASSERT_TRUE(
      mailbox_->appendMessage("new\r\n", 0, 9, &uid, std::vector<std::string>{"$Junk"}).ok());
  // Unnamed placeholders fill every slot up to the highest bit in use. $Junk therefore takes bit 3
  // (0b1000), not the free bit 1, and the old message keeps 0b101.
  EXPECT_EQ(mailbox_->keywordNames(),
            (std::vector<std::string>{VMailbox::tUnnamedKeyword, VMailbox::tUnnamedKeyword,
                                      VMailbox::tUnnamedKeyword, "$Junk"}));
  EXPECT_EQ(unix().messages().back().keywords, 0b1000u);
  EXPECT_EQ(unix().messages().front().keywords, 0b101u);
}

/*
 * Tests VMessage: its return path, option flags and header texts, its active-address list
 * alongside a batch list, shared and failed opening of its queue file, positioned reads, in-place
 * rewriting of one envelope line, and the registry with removal and file deletion. Each test runs
 * on a fresh temporary base: the fixture starts temporary-file creation, then initialises
 * VMessage, and tears both down in reverse order. Queue files are written by hand with the
 * envelope helpers, and the start offsets of their recipient lines are kept so addresses can be
 * pointed at them.
 */
#include "queue/VMessage.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/VEnvelope.h"
#include "queue/VTempFile.h"
#include "tests/support/VTempBase.h"

namespace {

constexpr std::uint32_t kAccepted = 889106829;  // 05-03-1998 14:07:09 GMT
constexpr std::uint32_t kDone = 889200000;      // 06-03-1998 16:00:00 GMT

class VMessageTest : public ::testing::Test {
 protected:
  // VTempFile must be creating files before VMessage::init runs; ASSERT_TRUE stops the test if it
  // cannot start.
  void SetUp() override {
    ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
    VMessage::init();
  }
  // Reverses SetUp: VMessage's class-wide state is closed before temporary-file creation stops and
  // VTempFile closes.
  void TearDown() override {
    VMessage::close();
    VTempFile::stopCreating();
    VTempFile::close();
  }
  // Paths are relative to the temporary base; for example, id 30001 gives "Queue/30001.msg".
  static std::string name(std::uint32_t id) { return "Queue/" + std::to_string(id) + ".msg"; }
  // A queue file with a return path, two recipients and a short message. The offsets of the
  // recipient lines go to `recipientOffsets`.
  std::string writeQueueFile(std::uint32_t id, std::vector<std::uint64_t>& recipientOffsets) {
    // The file starts with the return-path record and the options line, followed by one recipient
    // line per address and then the message text.
    std::string content = *FormTextEnvelope('P', 3, "<sender@a.example>", {}, kAccepted);
    content += FormOptionsLine(false, true);
    for (const char* rcpt : {"<one@b.example>", "<two@c.example>"}) {
      // The offset is taken before the line is appended, so it is where that recipient line
      // starts.
      recipientOffsets.push_back(content.size());
      content += *FormTextEnvelope('R', 0, rcpt, {true, true, false, false}, kAccepted);
    }
    // The file ends with "body\r\n", which PositionedAccessNeedsAUse reads back as the last six
    // bytes.
    content += "\r\nSubject: test\r\n\r\nbody\r\n";
    base_.write(name(id), content);
    return content;
  }

  VTempBase base_;
};

}  // namespace

// Only a kReturnPath inactive address sets the return path; a kFrom one leaves "<Unknown>", and an
// empty path "<>" is kept as given.
TEST_F(VMessageTest, ReturnPathComesFromTheReturnPathRecord) {
  auto message = VMessage::create(1);
  EXPECT_EQ(message->returnPath(), "<Unknown>");
  message->addInactive("<from@x>", VInactiveAddressType::kFrom);
  EXPECT_EQ(message->returnPath(), "<Unknown>");
  message->addInactive("<>", VInactiveAddressType::kReturnPath);
  EXPECT_EQ(message->returnPath(), "<>");
}

// A later readOptions call without 'T' leaves the trusted flag set, while 'H' turns off returning
// the entire message.
TEST_F(VMessageTest, OptionLettersSetTheMessageFlags) {
  auto message = VMessage::create(1);
  message->readOptions("FT");
  EXPECT_TRUE(message->onFaultReturnEntireMessage());
  EXPECT_TRUE(message->isTrusted());
  message->readOptions("H");
  EXPECT_FALSE(message->onFaultReturnEntireMessage());
  EXPECT_TRUE(message->isTrusted());
}

// Texts longer than fifty bytes are cut: 80 's' become 50. Shorter ones are kept whole, and an
// envelope ID that was never set stays empty.
TEST_F(VMessageTest, HeaderTextsAreKeptToFiftyBytes) {
  auto message = VMessage::create(1);
  message->setSubject(std::string(80, 's'));
  message->setMessageID("<id@host>");
  EXPECT_EQ(message->subject(), std::string(50, 's'));
  EXPECT_EQ(message->messageID(), "<id@host>");
  EXPECT_FALSE(message->envelopeID().has_value());
}

// The message list and a batch list use separate links, so removing "b" from the message leaves
// "ac" there while the batch still holds c then a.
TEST_F(VMessageTest, ActiveAddressesKeepTheirOrderAndLeaveOneByOne) {
  auto message = VMessage::create(1);
  std::vector<VAddress*> added;
  for (const char* text : {"a", "b", "c"}) {
    added.push_back(message->appendActiveAddress(VAddress::initWithName(text)));
    EXPECT_EQ(added.back()->theMessage(), message.get());
  }
  VBatchAddressList batch;  // a second list through the other links
  batch.append(added[2]);
  batch.append(added[0]);
  message->removeActiveAddress(added[1]);
  std::string order;
  for (VAddress* a = message->activeAddresses().head(); a != nullptr;
       a = VMessageAddressList::next(a)) {
    order += a->address();
  }
  EXPECT_EQ(order, "ac");
  EXPECT_EQ(batch.head(), added[2]);
  EXPECT_EQ(VBatchAddressList::next(added[2]), added[0]);
  // The batch is cleared before its addresses leave the message, so no list still links them.
  batch.clear();
  message->removeActiveAddress(added[0]);
  message->removeActiveAddress(added[2]);
  EXPECT_TRUE(message->activeAddresses().empty());
}

// Four threads open at once, but only one file is opened and each open counts one user; the file
// stays open until the fourth closeFile.
TEST_F(VMessageTest, ConcurrentUsersShareOneOpenFile) {
  std::vector<std::uint64_t> offsets;
  writeQueueFile(30001, offsets);
  auto message = VMessage::create(30001);
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&] { EXPECT_TRUE(message->openFile()); });
  }
  for (std::thread& user : users) {
    user.join();
  }
  EXPECT_EQ(VMessage::nOpenMessages(), 1);
  EXPECT_EQ(message->fileUsers(), 4);
  for (int i = 0; i < 3; ++i) {
    message->closeFile();
  }
  EXPECT_EQ(VMessage::nOpenMessages(), 1);  // one user left
  message->closeFile();
  EXPECT_EQ(VMessage::nOpenMessages(), 0);
  EXPECT_EQ(message->fileUsers(), 0);
}

// A failed open marks the message unopenable for good: a file that appears later is still not
// opened, reads fail, and no open file is counted.
TEST_F(VMessageTest, MissingFileMakesTheMessageUnopenable) {
  auto message = VMessage::create(40001);
  EXPECT_FALSE(message->openFile());
  EXPECT_TRUE(message->isUnopenable());
  base_.write(name(40001), "appeared later");
  EXPECT_FALSE(message->openFile());  // no retry
  char byte = 0;
  EXPECT_FALSE(message->readFile(0, &byte, 1));
  EXPECT_EQ(VMessage::nOpenMessages(), 0);
}

// Reads fail until openFile has added a use. With content of size N, a 16-byte read at N-6 returns
// those 6 bytes, and a read past the end fails.
TEST_F(VMessageTest, PositionedAccessNeedsAUse) {
  std::vector<std::uint64_t> offsets;
  const std::string content = writeQueueFile(30002, offsets);
  auto message = VMessage::create(30002);
  char buffer[16] = {};
  EXPECT_FALSE(message->readFile(0, buffer, sizeof buffer));
  ASSERT_TRUE(message->openFile());
  std::size_t got = 0;
  ASSERT_TRUE(message->readFile(0, buffer, 1, &got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buffer[0], 'P');
  // A read running past the end returns what is there.
  ASSERT_TRUE(message->readFile(content.size() - 6, buffer, sizeof buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "body\r\n");
  EXPECT_FALSE(message->readFile(content.size() + 10, buffer, sizeof buffer, &got));
  message->closeFile();
}

// For each status, updateEnvelope rewrites the second recipient line in place. The file keeps its
// size, and only the first 33 bytes from the line start may change. The letter at offset 2 gives
// the status, and the stamp becomes the given time, except for kWaiting, which keeps kAccepted.
TEST_F(VMessageTest, StatusUpdateRewritesOnlyItsLinePrefix) {
  struct Case {
    VAddressStatus status;
    std::uint32_t time;
    char letter;
  };
  const Case cases[] = {
      {VAddressStatus::kDelivered, kDone, 'D'},
      {VAddressStatus::kFailed, kDone, 'E'},
      {VAddressStatus::kWaiting, kAccepted, 'W'},  // given back: old stamp kept
  };
  // Each case gets its own file, 50001 to 50003, so no case sees another's rewrite.
  std::uint32_t id = 50001;
  for (const Case& c : cases) {
    std::vector<std::uint64_t> offsets;
    const std::string before = writeQueueFile(id, offsets);
    auto message = VMessage::create(id);
    VAddress* second = message->appendActiveAddress(VAddress::initWithName("two"));
    // Ties the address to the second recipient line, so the update lands there.
    second->setFilePosition(offsets[1]);
    ASSERT_TRUE(message->openFile());
    ASSERT_TRUE(message->updateEnvelope(*second, c.status, c.time));
    message->closeFile();
    const std::string after = base_.read(name(id));
    ASSERT_EQ(after.size(), before.size());
    const std::size_t at = static_cast<std::size_t>(offsets[1]);
    EXPECT_EQ(after.substr(0, at), before.substr(0, at)) << c.letter;
    EXPECT_EQ(after.substr(at + 33), before.substr(at + 33)) << c.letter;
    const std::size_t lineEnd = after.find("\r\n", at);
    const auto line = ReadTextEnvelope(std::string_view(after).substr(at, lineEnd - at));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(after[at + 2], c.letter);
    EXPECT_EQ(line->time, c.time);
    EXPECT_EQ(line->address, "<two@c.example>");
    message->removeActiveAddress(second);
    ++id;
  }
}

// remove() always takes the message out of the registry, but deletes its file only when no active
// address is left and none was given back.
TEST_F(VMessageTest, RemoveDeletesTheFileOnlyWhenEveryAddressIsDone) {
  struct Case {
    const char* name;
    bool givenBack;
    bool activeLeft;
    bool fileKept;
  };
  const Case cases[] = {
      {"all handled", false, false, false},
      {"an address given back", true, false, true},
      {"active address left", false, true, true},
  };
  std::uint32_t id = 60001;
  for (const Case& c : cases) {
    std::vector<std::uint64_t> offsets;
    writeQueueFile(id, offsets);
    auto message = VMessage::create(id);
    VAddress* address = message->appendActiveAddress(VAddress::initWithName("x"));
    if (!c.activeLeft) {
      message->removeActiveAddress(address);
    }
    message->setHasReleasedActiveAddresses(c.givenBack);
    VMessage::registerMessage(message);
    EXPECT_EQ(VMessage::messageByID(id), message) << c.name;
    message->remove();
    EXPECT_EQ(VMessage::messageByID(id), nullptr) << c.name;
    EXPECT_EQ(base_.exists(name(id)), c.fileKept) << c.name;
    // The address left active in the last case is removed only after the check.
    if (c.activeLeft) {
      message->removeActiveAddress(address);
    }
    ++id;
  }
  EXPECT_EQ(VMessage::messageCount(), 0u);
}

// forEachMessage visits messages in registration order, not id order: 7, 3, 5.
TEST_F(VMessageTest, RegistryListsMessagesInOrderOfEnqueueing) {
  std::vector<std::shared_ptr<VMessage>> messages;
  for (std::uint32_t id : {7u, 3u, 5u}) {
    messages.push_back(VMessage::create(id));
    VMessage::registerMessage(messages.back());
  }
  std::vector<std::uint32_t> seen;
  VMessage::forEachMessage([&](const VMessage& m) { seen.push_back(m.fileID()); });
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{7, 3, 5}));
  for (auto& message : messages) {
    message->setHasReleasedActiveAddresses(true);  // keep the (absent) files
    message->remove();
  }
  EXPECT_EQ(VMessage::messageCount(), 0u);
}

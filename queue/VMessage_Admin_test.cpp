/*
 * Tests the queue pages' operations (addressStates, DeleteFromQueue, RetryNow) against the LOCAL
 * module's host queue, with the test itself taking and giving back hosts as a delivery thread
 * would. queueMessage writes a queue file with one recipient per account and enqueues it. postpone
 * pushes the first due host's batch later and records a reply for it. Delete tests wait for the
 * dequeuer to go idle before checking which queue files remain.
 */
#include "queue/VMessage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/VHostsQueue.h"
#include "queue/VQueueTestSupport.h"

namespace {

// The test plays the LOCAL module's delivery thread, as in the host queue tests; the queue
// pages' operations run beside it.
class VMessageAdminTest : public VQueueTest {
 protected:
  bool withQueues() const override { return true; }

  VHostsQueue& queue() { return *local_->queue(); }

  std::shared_ptr<VMessage> queueMessage(std::uint32_t id, std::vector<std::string> accounts) {
    VTestQueueFile spec;
    for (const std::string& account : accounts) {
      VTestRecipient recipient{"<" + account + "@main.example>"};
      // Because a failure here would owe a report, an empty queue after a delete shows that the
      // deletion made none.
      recipient.flags.receiptOnFailure = true;  // a failure would be reported
      spec.recipients.push_back(recipient);
    }
    writeQueueFile(id, spec);
    return enqueueFile(id);
  }

  // Takes the first due host, postpones its batches and gives it back; its name. Never
  // waits: with no host due it fails at once.
  std::string postpone(std::uint32_t seconds, std::string_view reply) {
    // Checked first so that the helper fails at once instead of asking getWaitingHost for a host
    // when none is due.
    if (queue().firstDelay() > TestClock()) {
      ADD_FAILURE() << "no host is due";
      return {};
    }
    VHost* host = queue().getWaitingHost();
    const std::string name = host->name();
    // Both the batch and its host are moved `seconds` later, so addressStates shows the new next
    // attempt and the queue no longer offers this host as due.
    queue().delayBatch(host->firstBatch(), host, seconds, reply);
    host->setDelay(TestClock() + seconds);
    queue().releaseActiveHost(host);
    return name;
  }
};

TEST_F(VMessageAdminTest, AddressStatesShowTheHostTheNextAttemptAndTheLastReply) {
  const std::shared_ptr<VMessage> message = queueMessage(900001, {"alice", "bob"});
  ASSERT_NE(message, nullptr);
  // The enqueuer hands the newest batch (bob) over first.
  ASSERT_EQ(postpone(1800, "host ^2 says: 451 busy"), "bob");
  const std::vector<VMessage::AddressState> states = message->addressStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].address, "<alice@main.example>");
  EXPECT_EQ(states[0].host, "alice");
  EXPECT_EQ(states[0].status, VAddressStatus::kWaiting);
  // Alice was never postponed, so she is due now and has no reply yet.
  EXPECT_LE(states[0].nextAttempt, TestClock());
  EXPECT_TRUE(states[0].lastReply.empty());
  EXPECT_EQ(states[1].address, "<bob@main.example>");
  EXPECT_EQ(states[1].host, "bob");
  EXPECT_EQ(states[1].nextAttempt, kTestEpoch + 1800);
  EXPECT_EQ(states[1].lastReply, "host ^2 says: 451 busy");
  EXPECT_FALSE(states[1].delivering);

  // While a delivery thread holds alice, her address shows as being delivered.
  ASSERT_LE(queue().firstDelay(), TestClock());
  VHost* alice = queue().getWaitingHost();
  ASSERT_NE(alice, nullptr);
  // Taking alice through getWaitingHost makes her host active, and addressStates reports that as
  // delivering.
  EXPECT_TRUE(message->addressStates()[0].delivering);
  queue().releaseActiveHost(alice);
}

TEST_F(VMessageAdminTest, DeleteIsRefusedWhileDeliveringAndThenMakesNoReport) {
  const std::shared_ptr<VMessage> message = queueMessage(900001, {"alice", "bob"});
  ASSERT_NE(message, nullptr);
  ASSERT_LE(queue().firstDelay(), TestClock());
  VHost* held = queue().getWaitingHost();  // bob, the newest batch
  ASSERT_NE(held, nullptr);
  // Bob's host is held by the test, so the delete is refused before any batch is taken: alice
  // still waits and the flag stays unset.
  const VStatus refused = VMessage::DeleteFromQueue(900001, "admin");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(std::string(refused.text()), "the message is being delivered; try again in a moment");
  EXPECT_EQ(queue().waitingHostNames(), std::vector<std::string>{"alice"}) << "nothing taken";
  EXPECT_FALSE(message->deletedByAdministrator());
  queue().releaseActiveHost(held);

  EXPECT_TRUE(VMessage::DeleteFromQueue(900001, "admin").ok());
  EXPECT_TRUE(queue().waitingHostNames().empty()) << "hosts left empty go";
  // The last address finished sends its record straight to the immediate queue; the message is
  // gone only after the dequeuer has processed it.
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_EQ(VMessage::messageByID(900001), nullptr);
  // The message file went, and no report was queued in its place.
  EXPECT_TRUE(queuedFiles().empty());
  // Once the message is removed, a second delete finds no such message.
  EXPECT_FALSE(VMessage::DeleteFromQueue(900001, "admin").ok());
}

TEST_F(VMessageAdminTest, DeleteTakesOnlyTheBatchesOfThatMessage) {
  queueMessage(900001, {"alice"});
  const std::shared_ptr<VMessage> other = queueMessage(900002, {"alice"});
  // Both messages wait at host alice; only the batch of 900001 is taken.
  ASSERT_TRUE(VMessage::DeleteFromQueue(900001, "admin").ok());
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_EQ(queuedFiles(), std::vector<std::uint32_t>{900002});
  EXPECT_EQ(queue().waitingHostNames(), std::vector<std::string>{"alice"});
  EXPECT_EQ(other->addressStates().at(0).host, "alice");
}

TEST_F(VMessageAdminTest, RetryNowMakesTheHostsOfTheMessageDue) {
  queueMessage(900001, {"alice"});
  queueMessage(900002, {"bob"});
  const std::string first = postpone(1800, "busy");
  const std::string second = postpone(1800, "busy");
  ASSERT_EQ(first + second, "alicebob");
  // Both hosts are now postponed, so the earliest due time is kTestEpoch + 1800.
  EXPECT_EQ(queue().firstDelay(), kTestEpoch + 1800);
  // An unknown id is refused.
  EXPECT_FALSE(VMessage::RetryNow(900003, "admin").ok());
  EXPECT_TRUE(VMessage::RetryNow(900002, "admin").ok());
  ASSERT_LE(queue().firstDelay(), TestClock());
  VHost* host = queue().getWaitingHost();
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->name(), "bob") << "only the hosts of that message are due";
  // RetryNow clears the batch's delay instead of only moving the host forward.
  EXPECT_EQ(host->firstBatch()->delay, 0u);
  queue().releaseActiveHost(host);
  EXPECT_EQ(queue().waitingHostNames(), (std::vector<std::string>{"bob", "alice"}));
}

}  // namespace

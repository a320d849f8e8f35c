/*
 * Tests the host queue through the LOCAL module, with each local account as its own host. The
 * fixture writes and enqueues queue files, so batches reach the queue the way the enqueuer sends
 * them. The test then acts as the delivery thread: it calls getWaitingHost, reports or delays
 * batches, and gives hosts back. Time moves only when a test sets theTestNow, which is what makes
 * a delayed host due.
 */
#include "queue/VHostsQueue.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/VQueueTestSupport.h"

namespace {

// The LOCAL module queues its batches here; the test plays its delivery thread. Every call to
// getWaitingHost is made only when a host is due (or the queue is stopping), so no test waits.
class VHostsQueueTest : public VQueueTest {
 protected:
  bool withQueues() const override { return true; }

  VHostsQueue& queue() { return *local_->queue(); }

  // A queued message for local accounts; returns its ID.
  std::uint32_t queueMessage(std::uint32_t id, std::vector<std::string> accounts) {
    VTestQueueFile spec;
    for (const std::string& account : accounts) {
      spec.recipients.push_back({"<" + account + "@main.example>"});
    }
    writeQueueFile(id, spec);
    EXPECT_NE(enqueueFile(id), nullptr);
    return id;
  }

  // Gives the host's batches in list order, so the tests can check ordering by delay and by
  // arrival.
  static std::vector<std::uint32_t> BatchIDs(const VHost* host) {
    std::vector<std::uint32_t> ids;
    for (const messageBatch* batch = host->firstBatch(); batch != nullptr; batch = batch->next) {
      ids.push_back(batch->theMessage->fileID());
    }
    return ids;
  }

  // doneHostBatches empties the host's list, so the release that follows disposes of the host
  // instead of putting it back in waiting.
  void finishHost(VHost* host, VAddressStatus status) {
    queue().doneHostBatches(host, status, std::nullopt);
    queue().releaseActiveHost(host);
  }
};

TEST_F(VHostsQueueTest, BatchesOfOneHostShareOneRecordInArrivalOrder) {
  queueMessage(900001, {"alice"});
  queueMessage(900002, {"alice"});
  EXPECT_EQ(queue().waitingHostNames(), std::vector<std::string>{"alice"});
  VHost* host = queue().getWaitingHost();
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->name(), "alice");
  EXPECT_EQ(BatchIDs(host), (std::vector<std::uint32_t>{900001, 900002}));
  EXPECT_EQ(queue().activeHostNames(), std::vector<std::string>{"alice"});
  finishHost(host, VAddressStatus::kDelivered);
  EXPECT_TRUE(queue().waitingHostNames().empty()) << "a host given back empty is disposed";
  EXPECT_EQ(queue().firstDelay(), kNoDelay);
  // Deleting a delivered message is the dequeuer's job, so the files are checked only after it
  // goes idle.
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_FALSE(base_.exists(MessagePath(900001)));
  EXPECT_FALSE(base_.exists(MessagePath(900002)));
}

TEST_F(VHostsQueueTest, HostsAreOfferedByDueTimeAndDelayedBatchesWait) {
  // One message for two accounts: the enqueuer hands the newest batch (bob) over first.
  queueMessage(900001, {"alice", "bob"});
  EXPECT_EQ(queue().waitingHostNames(), (std::vector<std::string>{"bob", "alice"}));
  VHost* bob = queue().getWaitingHost();
  ASSERT_EQ(bob->name(), "bob");
  // bob holds a single batch, so nothing follows it and nullptr comes back. The delay becomes
  // kTestEpoch + 1800, which puts bob behind alice once he is given back.
  EXPECT_EQ(queue().delayBatch(bob->firstBatch(), bob, 1800), nullptr);
  queue().releaseActiveHost(bob);
  EXPECT_EQ(queue().waitingHostNames(), (std::vector<std::string>{"alice", "bob"}));

  VHost* alice = queue().getWaitingHost();
  ASSERT_EQ(alice->name(), "alice");
  finishHost(alice, VAddressStatus::kDelivered);
  // Only bob waits now, so the first delay is his batch's delay.
  EXPECT_EQ(queue().firstDelay(), kTestEpoch + 1800);

  // A clock set exactly to the delay makes bob due, so "due" includes the equal case.
  theTestNow = kTestEpoch + 1800;
  bob = queue().getWaitingHost();
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->name(), "bob");
  finishHost(bob, VAddressStatus::kDelivered);
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_FALSE(base_.exists(MessagePath(900001)));
}

TEST_F(VHostsQueueTest, BatchesAreOrderedByTheirDelays) {
  queueMessage(900001, {"alice"});
  queueMessage(900002, {"alice"});
  VHost* host = queue().getWaitingHost();
  ASSERT_NE(host, nullptr);
  // The first batch waits 100 seconds: the due one comes first now.
  EXPECT_EQ(queue().delayBatch(host->firstBatch(), host, 100), host->lastBatch());
  EXPECT_EQ(BatchIDs(host), (std::vector<std::uint32_t>{900002, 900001}));
  // A new batch goes after the due ones and before the waiting one.
  queueMessage(900003, {"alice"});
  EXPECT_EQ(BatchIDs(host), (std::vector<std::uint32_t>{900002, 900003, 900001}));
  queue().releaseActiveHost(host);
  EXPECT_LE(queue().firstDelay(), TestClock()) << "its first batch is due";
  host = queue().getWaitingHost();
  finishHost(host, VAddressStatus::kDelivered);
}

TEST_F(VHostsQueueTest, BatchAddedWhileTheHostIsHeldGoesToItsThread) {
  queueMessage(900001, {"alice"});
  VHost* host = queue().getWaitingHost();
  ASSERT_NE(host, nullptr);
  queueMessage(900002, {"alice"});
  // The enqueuer added 900002 to the held host's list, where doneBatch below finds it as the next
  // batch.
  EXPECT_TRUE(queue().waitingHostNames().empty()) << "the held host is not queued twice";
  messageBatch* next =
      queue().doneBatch(host->firstBatch(), host, VAddressStatus::kDelivered, std::nullopt);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->theMessage->fileID(), 900002u);
  EXPECT_EQ(queue().doneBatch(next, host, VAddressStatus::kDelivered, std::nullopt), nullptr);
  queue().releaseActiveHost(host);
  EXPECT_TRUE(queue().waitingHostNames().empty());
}

TEST_F(VHostsQueueTest, HostGivenBackWithBatchesWaitsAgainAndResetMakesItDue) {
  queueMessage(900001, {"alice"});
  VHost* host = queue().getWaitingHost();
  // A delay set on a held host takes effect when it is given back and placed in waiting.
  host->setDelay(kTestEpoch + 600);
  queue().releaseActiveHost(host);
  EXPECT_EQ(queue().firstDelay(), kTestEpoch + 600);
  EXPECT_EQ(queue().resetHostDelay("nobody"), 0u);
  EXPECT_EQ(queue().resetHostDelay("ALICE"), 0u) << "host names keep their letter case";
  EXPECT_EQ(queue().resetHostDelay("alice"), 1u);
  EXPECT_LE(queue().firstDelay(), TestClock());
  host = queue().getWaitingHost();
  ASSERT_NE(host, nullptr);
  finishHost(host, VAddressStatus::kDelivered);
}

TEST_F(VHostsQueueTest, StopWakesWaitingThreadsAndCloseGivesEveryAddressBack) {
  VHost* got = nullptr;
  // Nothing is queued yet, so the thread blocks. Once messages arrive it may take a host before
  // stop runs.
  std::thread waiter([&] { got = queue().getWaitingHost(); });  // nothing is queued: it waits
  queueMessage(900001, {"alice"});
  queueMessage(900002, {"alice"});
  queueMessage(900003, {"alice", "bob"});
  // The waiter may have taken a host meanwhile; give it back so the close sees it waiting.
  queue().stop();
  waiter.join();
  if (got != nullptr) {
    queue().releaseActiveHost(got);
  }
  VHost* late = queue().getWaitingHost();
  EXPECT_EQ(late, nullptr) << "a stopped queue offers nothing";
  queue().close();
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  for (std::uint32_t id : {900001u, 900002u, 900003u}) {
    EXPECT_TRUE(base_.exists(MessagePath(id))) << id << " must stay for the next start";
  }
  // Both recipients of 900003, split over alice and bob, were given back rather than reported.
  EXPECT_EQ(recipientStatuses(900003), "WW");
  EXPECT_TRUE(queuedFiles({900001, 900002, 900003}).empty()) << "giving back makes no report";
}

TEST_F(VHostsQueueTest, CloseTellsTheModuleAboutDelaysStillRunning) {
  queueMessage(900001, {"alice"});
  VHost* host = queue().getWaitingHost();
  host->setDelay(kTestEpoch + 300);
  queue().releaseActiveHost(host);
  queue().stop();
  queue().close();
  // The delay still running is reported as "host@GMT seconds".
  EXPECT_EQ(local_->rememberedDelays(),
            std::vector<std::string>{"alice@" + std::to_string(kTestEpoch + 300)});
}

}  // namespace

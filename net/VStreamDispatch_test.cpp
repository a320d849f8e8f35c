/*
 * Exercises VStreamDispatch over loopback socket pairs: each test builds a dispatcher from a
 * module and a stream factory, hands it server ends through putJobSocket, admitConnection or
 * putOutputJob, and checks the client ends and the dispatcher's counters. The sessions are
 * ScriptedStream scripts that greet with their job number and then block on a read, so a test
 * chooses when a session ends by sending it a line. The tests cover the channel limit, the
 * per-address limit with IPv6 /64 grouping, thread reuse, output jobs, close() aborting blocked
 * sessions, and a factory that fails.
 */
#include "net/VStreamDispatch.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "net/VNetTestHarness.h"

namespace {

using nettest::LoopbackPair;
using nettest::ReceiveAll;
using nettest::ReceiveLine;
using nettest::ScriptedStream;
using nettest::SendAll;
using nettest::WaitUntil;

// A session that greets, then waits for one line and ends; it records its job number.
struct EchoOnce {
  // Counts factory calls, not jobs; a total below the number of jobs shows that a stream made
  // earlier served a later job.
  std::atomic<int> created{0};
  // Stream threads append here while the test thread reads it, so both sides take the mutex.
  std::vector<int> jobIDs;  // guarded by mutex
  std::mutex mutex;

  // The factory captures this; each test declares echo before the dispatcher, so the dispatcher is
  // destroyed first and never calls into a dead EchoOnce.
  VStreamFactory factory() {
    return [this] {
      ++created;
      // The script records its job number, sends "hello N\r\n" (job 1 greets "hello 1\r\n") and
      // then blocks on one line.
      return std::make_unique<ScriptedStream>([this](ScriptedStream& s) {
        {
          std::lock_guard<std::mutex> guard(mutex);
          jobIDs.push_back(s.jobID());
        }
        s.writeData("hello " + std::to_string(s.jobID()) + "\r\n", 10);
        // Keeps the session busy until its client sends a line, which is how the tests end a
        // session.
        s.readResponse(600);
      });
    };
  }
};

// The test's client end of one posted connection.
VSocket Post(VStreamDispatch& dispatcher, bool* posted = nullptr) {
  // The server end goes to the dispatcher; the client end stays with the test.
  auto [client, server] = LoopbackPair();
  const bool ok =
      dispatcher.putJobSocket(std::move(server), VIPAddress::FromIPv4(kLoopbackIPAddress));
  if (posted != nullptr)
    *posted = ok;
  // The client end is returned even after a refusal, so the test can read that the connection was
  // closed.
  return std::move(client);
}

TEST(VStreamDispatchTest, ChannelLimitRefusesAndIdleThreadIsReused) {
  VModule module("TEST");
  EchoOnce echo;
  VStreamDispatch dispatcher(&module, echo.factory());
  dispatcher.setMaxStreams(2);
  bool posted = false;
  VSocket first = Post(dispatcher, &posted);
  ASSERT_TRUE(posted);
  VSocket second = Post(dispatcher, &posted);
  ASSERT_TRUE(posted);
  EXPECT_EQ(ReceiveLine(first), "hello 1\r\n");
  EXPECT_EQ(ReceiveLine(second), "hello 2\r\n");
  // Two busy sessions against a limit of two leave no channel free.
  EXPECT_FALSE(dispatcher.canAssignStream());

  VSocket third = Post(dispatcher, &posted);
  EXPECT_FALSE(posted);
  // A refused post yields no greeting: the client reads end of stream.
  EXPECT_EQ(ReceiveAll(third), "") << "a refused connection is closed without a greeting";

  ASSERT_TRUE(SendAll(first, "bye\r\n"));
  // A session ends asynchronously, so the test waits for the count to drop; a post made before
  // that could still be refused.
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.busyCount() == 1; }));
  VSocket fourth = Post(dispatcher, &posted);
  ASSERT_TRUE(posted);
  // The greeting is "hello 3", not 4: the refused post never got a job number.
  EXPECT_EQ(ReceiveLine(fourth), "hello 3\r\n");
  EXPECT_EQ(dispatcher.threadCount(), 2);
  EXPECT_EQ(echo.created.load(), 2) << "the idle thread served the new connection";
  dispatcher.close();
}

// Posts a connection counted under `address`; the test's client end goes to `client`.
VAdmission PostFrom(VStreamDispatch& dispatcher, const VIPAddress& address, std::int32_t limit,
                    VSocket& client) {
  // The client end is handed out before admission, so the test holds it whether or not the
  // connection is admitted.
  auto [clientEnd, server] = LoopbackPair();
  client = std::move(clientEnd);
  return dispatcher.admitConnection(std::move(server), address, limit);
}

TEST(VStreamDispatchTest, AddressLimitCountsConnectionsUntilTheyEnd) {
  const VIPAddress kBusyPeer = VIPAddress::FromIPv4(0xC0000201);   // 192.0.2.1
  const VIPAddress kOtherPeer = VIPAddress::FromIPv4(0xC0000202);  // 192.0.2.2
  VModule module("TEST");
  EchoOnce echo;
  VStreamDispatch dispatcher(&module, echo.factory());
  dispatcher.setMaxStreams(10);
  VSocket first;
  VSocket second;
  VSocket third;
  VSocket other;
  ASSERT_EQ(PostFrom(dispatcher, kBusyPeer, 2, first), VAdmission::kAdmitted);
  ASSERT_EQ(PostFrom(dispatcher, kBusyPeer, 2, second), VAdmission::kAdmitted);
  // Limit 2 with two live connections from kBusyPeer: the third is turned away by address, not by
  // channel.
  EXPECT_EQ(PostFrom(dispatcher, kBusyPeer, 2, third), VAdmission::kAddressBusy);
  EXPECT_EQ(ReceiveAll(third), "") << "the refused socket stayed with the caller";
  // With limit 0 the same peer is admitted a third time and counts as 3.
  EXPECT_EQ(PostFrom(dispatcher, kBusyPeer, 0, third), VAdmission::kAdmitted)
      << "a limit of 0 is no limit";
  ASSERT_EQ(PostFrom(dispatcher, kOtherPeer, 2, other), VAdmission::kAdmitted);
  // The output job uses a channel, but no address counts it.
  EXPECT_TRUE(dispatcher.putOutputJob(std::make_shared<int>(1))) << "output jobs have no peer";
  for (VSocket* client : {&first, &second, &third, &other})
    EXPECT_EQ(ReceiveLine(*client).substr(0, 6), "hello ");
  EXPECT_EQ(dispatcher.connectionsFrom(kBusyPeer), 3);
  EXPECT_EQ(dispatcher.connectionsFrom(kOtherPeer), 1);

  // An ended session gives its place back to its address, and only to it.
  ASSERT_TRUE(SendAll(first, "bye\r\n"));
  ASSERT_TRUE(SendAll(third, "bye\r\n"));
  // first and third end: kBusyPeer's count of 3 drops by those 2, to 1.
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.connectionsFrom(kBusyPeer) == 1; }));
  EXPECT_EQ(dispatcher.connectionsFrom(kOtherPeer), 1);
  // At 1 of 2, the same peer is admitted again.
  ASSERT_EQ(PostFrom(dispatcher, kBusyPeer, 2, first), VAdmission::kAdmitted);
  EXPECT_EQ(ReceiveLine(first).substr(0, 6), "hello ");

  // The channel limit is told apart from the address limit (the output job has ended).
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.busyCount() == 3; }));
  dispatcher.setMaxStreams(3);
  // kOtherPeer holds 1 of its 2, so the refusal can only come from the channel limit.
  EXPECT_EQ(PostFrom(dispatcher, kOtherPeer, 2, third), VAdmission::kAllChannelsBusy);

  // Sessions aborted by close() are counted out like any other end.
  dispatcher.close();
  EXPECT_EQ(dispatcher.connectionsFrom(kBusyPeer), 0);
  EXPECT_EQ(dispatcher.connectionsFrom(kOtherPeer), 0);
  // After close(), admission answers kRefused whatever the counts.
  EXPECT_EQ(PostFrom(dispatcher, kOtherPeer, 2, third), VAdmission::kRefused);
}

// An IPv6 host or site has a whole /64 to pick source addresses from: its connections count
// together, whichever address of the /64 each comes from, and the next /64 is another peer.
// IPv4 addresses stay peers of their own, however close.
TEST(VStreamDispatchTest, AddressLimitCountsAnIPv6ClientByItsSlash64) {
  VModule module("TEST");
  EchoOnce echo;
  VStreamDispatch dispatcher(&module, echo.factory());
  dispatcher.setMaxStreams(10);
  struct PostCase {
    const char* from;
    VAdmission expected;
  };
  const PostCase posts[] = {
      {"2001:db8:1:2::a", VAdmission::kAdmitted},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", VAdmission::kAdmitted},
      {"2001:db8:1:2::b", VAdmission::kAddressBusy},  // the same /64, a third time
      {"2001:db8:1:3::a", VAdmission::kAdmitted},     // the next /64
      {"2001:db8:1:3::a", VAdmission::kAdmitted},
      {"::1", VAdmission::kAdmitted},
      {"192.0.2.1", VAdmission::kAdmitted},
      {"192.0.2.2", VAdmission::kAdmitted},
      {"192.0.2.1", VAdmission::kAdmitted},
      {"::ffff:192.0.2.1", VAdmission::kAddressBusy},  // mapped: the IPv4 peer itself
  };
  std::vector<VSocket> clients;
  for (const PostCase& post : posts) {
    // Each post gets its own slot first, so refused posts still hold an entry.
    clients.emplace_back();
    EXPECT_EQ(PostFrom(dispatcher, *VIPAddress::Parse(post.from), 2, clients.back()), post.expected)
        << post.from;
  }
  // Any address of the 2001:db8:1:2::/64 reads the group's count.
  EXPECT_EQ(dispatcher.connectionsFrom(*VIPAddress::Parse("2001:db8:1:2:1:2:3:4")), 2);
  EXPECT_EQ(dispatcher.connectionsFrom(*VIPAddress::Parse("2001:db8:1:3::")), 2);
  EXPECT_EQ(dispatcher.connectionsFrom(*VIPAddress::Parse("192.0.2.1")), 2);
  // A neighbouring IPv4 address has a count of its own.
  EXPECT_EQ(dispatcher.connectionsFrom(*VIPAddress::Parse("192.0.2.3")), 0);
  // Every end is counted out under the group it was counted in.
  for (VSocket& client : clients) {
    // A refused post reads end of stream rather than a greeting, so only admitted sessions are
    // sent "bye".
    if (client && ReceiveLine(client).starts_with("hello ")) {
      ASSERT_TRUE(SendAll(client, "bye\r\n"));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.busyCount() == 0; }));
  EXPECT_EQ(dispatcher.connectionsFrom(*VIPAddress::Parse("2001:db8:1:2::a")), 0);
  // The /64 that was full admits again once its sessions have ended.
  EXPECT_EQ(PostFrom(dispatcher, *VIPAddress::Parse("2001:db8:1:2::b"), 2, clients.front()),
            VAdmission::kAdmitted);
  dispatcher.close();
}

TEST(VStreamDispatchTest, BurstCreatesOneThreadPerJobAndKeepsThem) {
  VModule module("TEST");
  EchoOnce echo;
  VStreamDispatch dispatcher(&module, echo.factory());
  dispatcher.setMaxStreams(50);
  std::vector<VSocket> clients;
  // Ten posts arrive before any session ends, well under the limit of 50, so each needs its own
  // thread.
  for (int i = 0; i < 10; ++i) {
    bool posted = false;
    clients.push_back(Post(dispatcher, &posted));
    ASSERT_TRUE(posted);
  }
  for (VSocket& client : clients)
    EXPECT_EQ(ReceiveLine(client).substr(0, 6), "hello ");
  EXPECT_EQ(dispatcher.threadCount(), 10);
  for (VSocket& client : clients)
    ASSERT_TRUE(SendAll(client, "bye\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.busyCount() == 0; }));
  EXPECT_EQ(dispatcher.threadCount(), 10) << "idle threads stay for later jobs";

  // Job numbers start at 1 and count every job taken.
  std::vector<int> ids;
  {
    // The lock matches the stream threads that wrote the vector.
    std::lock_guard<std::mutex> guard(echo.mutex);
    ids = echo.jobIDs;
  }
  // Threads take jobs in any order, so the numbers are compared after sorting.
  std::sort(ids.begin(), ids.end());
  std::vector<int> expected(10);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(ids, expected);
  dispatcher.close();
  // close() ends the idle threads as well.
  EXPECT_EQ(dispatcher.threadCount(), 0);
}

TEST(VStreamDispatchTest, OutputJobsCountAgainstTheLimit) {
  VModule module("TEST");
  std::atomic<bool> release{false};
  std::atomic<int> seen{0};
  std::atomic<bool> wasOutput{false};
  VStreamDispatch dispatcher(&module, [&] {
    return std::make_unique<ScriptedStream>([&](ScriptedStream& s) {
      // An output job reaches the script with no socket: ioSocket() is below zero.
      wasOutput = s.isOutputJob() && s.ioSocket() < 0;
      // outputParm is the shared_ptr<void> given to putOutputJob; cast back, it reads 42.
      seen = *std::static_pointer_cast<int>(s.outputParm);
      // Holds the only channel until the test sets release.
      WaitUntil([&] { return release.load(); });
    });
  });
  dispatcher.setMaxStreams(1);
  EXPECT_TRUE(dispatcher.putOutputJob(std::make_shared<int>(42)));
  // The first output job holds the one channel, so this one is refused.
  EXPECT_FALSE(dispatcher.putOutputJob(std::make_shared<int>(43)));
  bool posted = true;
  VSocket refused = Post(dispatcher, &posted);
  EXPECT_FALSE(posted);
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.busyCount() == 0; }));
  EXPECT_EQ(seen.load(), 42);
  EXPECT_TRUE(wasOutput.load());
  dispatcher.close();
}

TEST(VStreamDispatchTest, CloseAbortsBlockedSessionsAndEndsIdleThreads) {
  VModule module("TEST");
  std::atomic<int> failedReads{0};
  std::atomic<int> aborted{0};
  std::atomic<int> started{0};
  VStreamDispatch dispatcher(&module, [&] {
    return std::make_unique<ScriptedStream>([&](ScriptedStream& s) {
      ++started;
      // Blocks far longer than the test may take, unless the abort reaches the read.
      if (!s.readResponse(600))
        ++failedReads;
      if (s.abortRequested())
        ++aborted;
    });
  });
  dispatcher.setMaxStreams(5);
  std::vector<VSocket> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(Post(dispatcher));
  // One more thread that has finished its job and sits idle.
  VSocket idle = Post(dispatcher);
  // All four sessions must be in their reads before "done" ends the fourth.
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 4; }));
  ASSERT_TRUE(SendAll(idle, "done\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.busyCount() == 3; }));

  dispatcher.close();
  // Only the three blocked reads fail; the fourth read had already returned its line.
  EXPECT_EQ(failedReads.load(), 3);
  EXPECT_EQ(aborted.load(), 3);
  // The thread that sat idle ends with close() as well.
  EXPECT_EQ(dispatcher.threadCount(), 0);
  bool posted = true;
  VSocket late = Post(dispatcher, &posted);
  EXPECT_FALSE(posted) << "a closed dispatcher takes no jobs";
}

TEST(VStreamDispatchTest, FactoryFailureRefusesTheJob) {
  VModule module("TEST");
  // The factory returns an empty pointer, so no session can be made for the job.
  VStreamDispatch dispatcher(&module, [] { return std::unique_ptr<VStream>(); });
  dispatcher.setMaxStreams(3);
  bool posted = true;
  VSocket client = Post(dispatcher, &posted);
  EXPECT_FALSE(posted);
  // The refusal leaves nothing counted as busy and no thread made.
  EXPECT_EQ(dispatcher.busyCount(), 0);
  EXPECT_EQ(dispatcher.threadCount(), 0);
  EXPECT_EQ(ReceiveAll(client), "");
}

}  // namespace

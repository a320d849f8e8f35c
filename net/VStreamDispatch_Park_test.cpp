// Parked sessions: they hold no thread, come back on input, a wake-up or their time-out,
// stay counted against the limits, and close() ends them.

#include "net/VStreamDispatch.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "net/VNetTestHarness.h"

namespace {

using nettest::LoopbackPair;
using nettest::ParkingStream;
using nettest::ReceiveAll;
using nettest::ReceiveLine;
using nettest::SendAll;
using nettest::WaitUntil;

const VIPAddress kPeer = VIPAddress::FromIPv4(0xC0000201);  // 192.0.2.1

// Makes ParkingStreams and keeps a pointer to each (they live as long as the dispatcher).
struct ParkingFactory {
  ParkingStream::Options options;
  std::mutex mutex;
  std::vector<ParkingStream*> made;  // guarded by mutex; valid while the dispatcher lives
  std::atomic<int> cleanups{0};

  // Resumes of every session made so far.
  int resumes() {
    std::lock_guard<std::mutex> guard(mutex);
    int sum = 0;
    for (const ParkingStream* stream : made)
      sum += stream->resumes.load();
    return sum;
  }

  VStreamFactory factory() {
    return [this] {
      auto stream = std::make_unique<ParkingStream>(options, &cleanups);
      std::lock_guard<std::mutex> guard(mutex);
      made.push_back(stream.get());
      return stream;
    };
  }
};

VSocket PostFrom(VStreamDispatch& dispatcher, std::int32_t perAddress, VAdmission& admission) {
  auto [client, server] = LoopbackPair();
  admission = dispatcher.admitConnection(std::move(server), kPeer, perAddress);
  return std::move(client);
}

// Many waiting sessions are served by a handful of threads, input brings each back where it
// left off, the limits count them while parked, and close() ends them all.
TEST(VStreamDispatchParkTest, ParkedSessionsHoldNoThreadAndStayAdmitted) {
  constexpr int kSessions = 200;
  VModule module("TEST");
  ParkingFactory made;
  VStreamDispatch dispatcher(&module, made.factory());
  dispatcher.setMaxStreams(kSessions);
  dispatcher.setResumeThreadLimit(3);
  std::vector<VSocket> clients;
  for (int i = 0; i < kSessions; ++i) {
    VAdmission admission = VAdmission::kRefused;
    clients.push_back(PostFrom(dispatcher, kSessions, admission));
    ASSERT_EQ(admission, VAdmission::kAdmitted) << i;
    ASSERT_EQ(ReceiveLine(clients.back()), "hi\r\n") << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.parkedCount() == kSessions; }));
  EXPECT_LE(dispatcher.threadCount(), 4) << "parked sessions must not keep their threads";
  EXPECT_EQ(dispatcher.busyCount(), kSessions);
  EXPECT_EQ(dispatcher.connectionsFrom(kPeer), kSessions);

  // Parked sessions count against both limits.
  VAdmission admission = VAdmission::kAdmitted;
  VSocket refused = PostFrom(dispatcher, 0, admission);
  EXPECT_EQ(admission, VAdmission::kAllChannelsBusy);
  dispatcher.setMaxStreams(kSessions + 1);
  refused = PostFrom(dispatcher, kSessions, admission);
  EXPECT_EQ(admission, VAdmission::kAddressBusy);

  // Input resumes each one on whatever thread is free, with its state intact.
  for (int i = 0; i < kSessions; ++i)
    ASSERT_TRUE(SendAll(clients[static_cast<std::size_t>(i)], "n" + std::to_string(i) + "\r\n"));
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(ReceiveLine(clients[static_cast<std::size_t>(i)]),
              "got n" + std::to_string(i) + "\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.parkedCount() == kSessions; }));
  EXPECT_LE(dispatcher.threadCount(), 4) << "a burst of resumes takes a bounded number of threads";

  // One ends by itself and gives its places back.
  ASSERT_TRUE(SendAll(clients[0], "quit\r\n"));
  EXPECT_EQ(ReceiveAll(clients[0]), "");
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.busyCount() == kSessions - 1; }));
  EXPECT_EQ(dispatcher.connectionsFrom(kPeer), kSessions - 1);

  dispatcher.close();
  for (int i = 1; i < kSessions; ++i)
    EXPECT_EQ(ReceiveAll(clients[static_cast<std::size_t>(i)]), "") << i;
  EXPECT_EQ(dispatcher.busyCount(), 0);
  EXPECT_EQ(dispatcher.parkedCount(), 0);
  EXPECT_EQ(dispatcher.connectionsFrom(kPeer), 0);
  EXPECT_EQ(made.cleanups.load(), kSessions) << "every session ran its cleanup once";
}

// What takes a parked session up: its time-out, which ends it; a wake-up from another
// thread; a wake-up asked for before it parked, which must not wait for the next one.
TEST(VStreamDispatchParkTest, TimeOutAndWakeUpsResumeTheSession) {
  VModule module("TEST");
  {
    ParkingFactory made;
    made.options.timeOut = std::chrono::milliseconds(50);
    VStreamDispatch dispatcher(&module, made.factory());
    dispatcher.setMaxStreams(2);
    VAdmission admission = VAdmission::kRefused;
    VSocket client = PostFrom(dispatcher, 0, admission);
    ASSERT_EQ(admission, VAdmission::kAdmitted);
    EXPECT_EQ(ReceiveAll(client), "hi\r\ntimeout\r\n");
    EXPECT_TRUE(WaitUntil([&] { return dispatcher.busyCount() == 0; }));
  }
  {
    ParkingFactory made;
    VStreamDispatch dispatcher(&module, made.factory());
    dispatcher.setMaxStreams(2);
    VAdmission admission = VAdmission::kRefused;
    VSocket client = PostFrom(dispatcher, 0, admission);
    ASSERT_EQ(ReceiveLine(client), "hi\r\n");
    ASSERT_TRUE(WaitUntil([&] { return dispatcher.parkedCount() == 1; }));
    ParkingStream* stream = nullptr;
    {
      std::lock_guard<std::mutex> guard(made.mutex);
      ASSERT_EQ(made.made.size(), 1u);
      stream = made.made.front();
    }
    std::thread waker([stream] { stream->wakeParked(); });
    waker.join();
    EXPECT_EQ(ReceiveLine(client), "woken\r\n");
    ASSERT_TRUE(WaitUntil([&] { return dispatcher.parkedCount() == 1; }));
    ASSERT_TRUE(SendAll(client, "after\r\n"));
    EXPECT_EQ(ReceiveLine(client), "got after\r\n") << "a wake-up leaves the input alone";
  }
  {
    ParkingFactory made;
    made.options.wakeBeforeFirstPark = true;
    VStreamDispatch dispatcher(&module, made.factory());
    dispatcher.setMaxStreams(2);
    VAdmission admission = VAdmission::kRefused;
    VSocket client = PostFrom(dispatcher, 0, admission);
    EXPECT_EQ(ReceiveLine(client), "hi\r\n");
    EXPECT_EQ(ReceiveLine(client), "woken\r\n") << "the early wake-up was lost";
  }
}

// A client that sends half a line holds the thread its resume took (the session reads with
// a time-out), but not the resume limit: with a limit of one thread, another session's line
// is still answered while the slow one waits, and the slow one finishes its line later.
TEST(VStreamDispatchParkTest, AClientTricklingItsLineHoldsNoOtherSessionBack) {
  VModule module("TEST");
  ParkingFactory made;
  VStreamDispatch dispatcher(&module, made.factory());
  dispatcher.setMaxStreams(2);
  dispatcher.setResumeThreadLimit(1);
  VAdmission admission = VAdmission::kRefused;
  VSocket slow = PostFrom(dispatcher, 0, admission);
  ASSERT_EQ(ReceiveLine(slow), "hi\r\n");
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.parkedCount() == 1; }));
  VSocket brisk = PostFrom(dispatcher, 0, admission);
  ASSERT_EQ(ReceiveLine(brisk), "hi\r\n");
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.parkedCount() == 2; }));
  ASSERT_EQ(dispatcher.threadCount(), 1);

  ASSERT_TRUE(SendAll(slow, "half"));
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.parkedCount() == 1; }));
  ASSERT_TRUE(SendAll(brisk, "now\r\n"));
  EXPECT_EQ(ReceiveLine(brisk), "got now\r\n");
  // Before the slow session's read time-out: it is still there and takes the rest.
  ASSERT_TRUE(SendAll(slow, " done\r\n"));
  EXPECT_EQ(ReceiveLine(slow, 3), "got half done\r\n");
}

// Input already waiting when the session asks to park (the client sent two lines at once)
// is served at once: the socket would never turn readable for it again.
TEST(VStreamDispatchParkTest, BufferedInputIsNotParked) {
  VModule module("TEST");
  ParkingFactory made;
  VStreamDispatch dispatcher(&module, made.factory());
  dispatcher.setMaxStreams(1);
  VAdmission admission = VAdmission::kRefused;
  VSocket client = PostFrom(dispatcher, 0, admission);
  ASSERT_EQ(ReceiveLine(client), "hi\r\n");
  ASSERT_TRUE(SendAll(client, "one\r\ntwo\r\n"));
  EXPECT_EQ(ReceiveLine(client), "got one\r\n");
  EXPECT_EQ(ReceiveLine(client), "not parked\r\n");
  EXPECT_EQ(ReceiveLine(client), "");  // the session ended: nothing resumes it
}

// Clients that send half a line and stop (a login name without its line end) hold back
// neither new connections nor other sessions, with a resume limit of one thread: each half
// line is taken up, a new connection is greeted and another session's line answered, long
// before the half lines' own time-out; then each line is finished where it was begun. The
// rest of a line is waited for on a thread (which then leaves its place to the queued
// jobs), or parked with the part read, which holds no thread at all.
TEST(VStreamDispatchParkTest, ClientsSendingHalfALineHoldNoOtherSessionBack) {
  constexpr int kTricklers = 60;
  for (const bool keepsPartialLines : {false, true}) {
    SCOPED_TRACE(keepsPartialLines ? "parked with the part read" : "waited for on a thread");
    VModule module("TEST");
    ParkingFactory made;
    made.options.keepsPartialLines = keepsPartialLines;
    made.options.lineSeconds = 120;  // far beyond every wait below
    VStreamDispatch dispatcher(&module, made.factory());
    dispatcher.setMaxStreams(kTricklers + 2);
    dispatcher.setResumeThreadLimit(1);
    VAdmission admission = VAdmission::kRefused;
    std::vector<VSocket> tricklers;
    for (int i = 0; i < kTricklers; ++i) {
      tricklers.push_back(PostFrom(dispatcher, 0, admission));
      ASSERT_EQ(ReceiveLine(tricklers.back()), "hi\r\n") << i;
    }
    VSocket brisk = PostFrom(dispatcher, 0, admission);
    ASSERT_EQ(ReceiveLine(brisk), "hi\r\n");
    ASSERT_TRUE(WaitUntil([&] { return dispatcher.parkedCount() == kTricklers + 1; }));

    for (VSocket& trickler : tricklers)
      ASSERT_TRUE(SendAll(trickler, "a LOGIN alice"));
    EXPECT_TRUE(WaitUntil([&] { return made.resumes() >= kTricklers; }))
        << made.resumes() << " of " << kTricklers << " half lines taken up";
    VSocket newcomer = PostFrom(dispatcher, 0, admission);
    ASSERT_EQ(admission, VAdmission::kAdmitted);
    EXPECT_EQ(ReceiveLine(newcomer, 10), "hi\r\n") << "a new connection is greeted";
    ASSERT_TRUE(SendAll(brisk, "noop\r\n"));
    EXPECT_EQ(ReceiveLine(brisk, 10), "got noop\r\n") << "another session is served";
    if (keepsPartialLines) {
      EXPECT_TRUE(WaitUntil([&] { return dispatcher.parkedCount() == kTricklers + 2; }));
      EXPECT_LE(dispatcher.threadCount(), 4) << "half lines parked hold no thread";
    }

    for (VSocket& trickler : tricklers)
      ASSERT_TRUE(SendAll(trickler, " secret\r\n"));
    for (int i = 0; i < kTricklers; ++i) {
      EXPECT_EQ(ReceiveLine(tricklers[static_cast<std::size_t>(i)]), "got a LOGIN alice secret\r\n")
          << i;
    }
    dispatcher.close();
    EXPECT_EQ(made.cleanups.load(), kTricklers + 2);
  }
}

// A line parked in parts keeps the deadline it began with: bytes dripped in one after the
// other do not move it, and the session ends at it.
TEST(VStreamDispatchParkTest, ALineParkedInPartsKeepsItsDeadline) {
  VModule module("TEST");
  ParkingFactory made;
  made.options.keepsPartialLines = true;
  made.options.timeOut = std::chrono::milliseconds(400);
  VStreamDispatch dispatcher(&module, made.factory());
  dispatcher.setMaxStreams(1);
  VAdmission admission = VAdmission::kRefused;
  VSocket client = PostFrom(dispatcher, 0, admission);
  ASSERT_EQ(ReceiveLine(client), "hi\r\n");
  // A byte every 50 ms until the session answers (some 5 s at most).
  bool answered = false;
  for (int i = 0; i < 100 && !answered && SendAll(client, "x"); ++i) {
    pollfd pfd{client.get(), POLLIN, 0};
    answered = poll(&pfd, 1, 50) > 0;
  }
  EXPECT_TRUE(answered) << "the drips kept the line open";
  EXPECT_EQ(ReceiveAll(client), "timeout\r\n");
  EXPECT_TRUE(WaitUntil([&] { return dispatcher.busyCount() == 0; }));
}

}  // namespace

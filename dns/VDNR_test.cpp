// The resolver's A and MX lookups against scripted name servers: answers, errors, forgeries,
// time-outs and resends, source ports, threads, and start and stop. TXT lookups and the TCP
// retry of truncated answers have files of their own.

#include "dns/VDNR.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VLock.h"
#include "core/VLog.h"
#include "core/VSettings.h"
#include "dns/VDNRTestSupport.h"
#include "dns/VDNSTestSupport.h"
#include "tests/support/VThrowingLog.h"

namespace {

using namespace dnrtest;

TEST_F(VDNRTest, LookupsReadTheServersAnswers) {
  struct Case {
    std::string name;
    std::uint16_t flags;
    std::vector<VTestRecord> records;
    std::vector<std::uint32_t> addresses;  // A lookup: expected addresses
    std::vector<std::string> relays;       // MX lookup: relays by preference
    const char* error;                     // expected error of both lookups, or null
  };
  const std::uint32_t a1 = Address(192, 0, 2, 10);
  const std::uint32_t a2 = Address(192, 0, 2, 11);
  const std::vector<Case> cases = {
      {"host.test", kTestFlagsAnswer, {{"host.test", 1, TestAData(a1)}}, {a1}, {}, nullptr},
      {"alias.test",
       kTestFlagsAnswer,
       {{"alias.test", 5, TestWireName("host.test")},
        {"host.test", 1, TestAData(a1)},
        {"host.test", 1, TestAData(a2)}},
       {a1, a2},
       {},
       nullptr},
      {"mail.test",
       kTestFlagsAnswer,
       {{"mail.test", 15, TestMXData(20, "mx2.mail.test")},
        {"mail.test", 15, TestMXData(65535, "last.mail.test")},
        {"mail.test", 15, TestMXData(10, "mx1.mail.test")}},
       {},
       {"mx1.mail.test", "mx2.mail.test", "last.mail.test"},
       nullptr},
      {"missing.test", 0x8183, {}, {}, {}, "host name is unknown"},
      {"broken.test", 0x8182, {}, {}, {}, "DNS server failure"},
  };
  VScriptedNameServer server([&cases](const Bytes& query) {
    const VQuestion question = ReadQuestion(query);
    for (const Case& c : cases) {
      if (c.name == question.name) {
        std::vector<VTestRecord> records;
        for (const VTestRecord& record : c.records) {
          if (record.type == question.type || record.type == 5) {
            records.push_back(record);
          }
        }
        return std::vector<VReply>{{Answer(query, c.flags, records)}};
      }
    }
    return std::vector<VReply>{};
  });
  useServers({server.address()});

  for (const Case& c : cases) {
    VResult<std::vector<std::uint32_t>> addresses = VDNR::searchAddress(c.name, 19);
    VResult<dnsMXSearchResult> mx = VDNR::searchMXRecords(c.name);
    if (c.error != nullptr) {
      ASSERT_FALSE(addresses.ok()) << c.name;
      EXPECT_EQ(addresses.status().text(), c.error) << c.name;
      ASSERT_FALSE(mx.ok()) << c.name;
      EXPECT_EQ(mx.status().text(), c.error) << c.name;
      continue;
    }
    if (!c.addresses.empty()) {
      ASSERT_TRUE(addresses.ok()) << c.name << ": " << addresses.status().text();
      EXPECT_EQ(addresses.value(), c.addresses) << c.name;
    } else {
      EXPECT_FALSE(addresses.ok()) << c.name;
    }
    if (!c.relays.empty()) {
      ASSERT_TRUE(mx.ok()) << c.name << ": " << mx.status().text();
      std::vector<std::string> order;
      while (std::optional<std::string> relay = FindHighestMXRecord(mx.value())) {
        order.push_back(*relay);
      }
      EXPECT_EQ(order, c.relays) << c.name;
    } else {
      EXPECT_FALSE(mx.ok()) << c.name;
    }
  }
}

// Keeps "source|lineName|level|format" of every line.
class VCaptureLog : public VLog {
 public:
  void log(const char* source, const char* lineName, int level, std::string_view format,
           std::span<const VLogArg> /*args*/) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(std::string(source != nullptr ? source : "") + "|" +
                     (lineName != nullptr ? lineName : "") + "|" + std::to_string(level) + "|" +
                     std::string(format));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

TEST_F(VDNRTest, LinesCarryTheQueryIdentifierAndName) {
  std::atomic<unsigned> id{0};
  VScriptedNameServer server([&id](const Bytes& query) {
    id = ReadQuestion(query).id;
    return std::vector<VReply>{
        {Answer(query, kTestFlagsAnswer, {{"logged.test", 1, TestAData(Address(192, 0, 2, 5))}})}};
  });
  useServers({server.address()});
  VCaptureLog log;
  SystemLog = &log;
  VSettings verbose;
  verbose.addInt(kLogAllInfo, VDNR::keyDNRLogLevel);
  EXPECT_TRUE(VDNR::setSettings(verbose));
  const bool found = VDNR::searchAddress("logged.test", 19).ok();
  SystemLog = nullptr;
  ASSERT_TRUE(found);

  char tag[16];
  std::snprintf(tag, sizeof tag, "DNR-%05u", id.load());
  const std::string prefix = std::string(tag) + "|logged.test|";
  const std::vector<std::string> lines = log.lines();
  for (const std::string& expected : {prefix + "4|%s-request", prefix + "5|request sent to %s",
                                      prefix + "5|%s:%s%s%s", prefix + "4|A-response[%d]: %s=%i"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
}

// Forged or stray datagrams arrive before the real answer; only the real one may count.
TEST_F(VDNRTest, ForgedRepliesAreIgnored) {
  const std::uint32_t real = Address(192, 0, 2, 1);
  const std::uint32_t forged = Address(203, 0, 113, 66);
  VScriptedNameServer server([&](const Bytes& query) {
    const VQuestion question = ReadQuestion(query);
    Bytes otherID = Answer(query, kTestFlagsAnswer, {{question.name, 1, TestAData(forged)}});
    otherID[1] = static_cast<std::uint8_t>(otherID[1] ^ 1);
    Bytes notAResponse = Answer(query, 0x0100, {{question.name, 1, TestAData(forged)}});
    return std::vector<VReply>{
        {Answer(query, kTestFlagsAnswer, {{question.name, 1, TestAData(forged)}}), true},
        {otherID},
        {notAResponse},
        {TestResponse(question.id, kTestFlagsAnswer, "other.test", 1,
                      {{"other.test", 1, TestAData(forged)}})},
        {TestResponse(question.id, kTestFlagsAnswer, question.name, 15,
                      {{question.name, 1, TestAData(forged)}})},
        {Bytes{query[0], query[1], 0x81}},
        {Answer(query, kTestFlagsAnswer, {{question.name, 1, TestAData(real)}})},
    };
  });
  useServers({server.address()});
  for (int round = 0; round < 5; ++round) {
    VResult<std::vector<std::uint32_t>> addresses = VDNR::searchAddress("target.test", 19);
    ASSERT_TRUE(addresses.ok()) << addresses.status().text();
    EXPECT_EQ(addresses.value(), std::vector<std::uint32_t>{real}) << "round " << round;
  }
}

// Servers that never answer: three sends in all, rotating from the first server.
TEST_F(VDNRTest, SilentServersTimeOut) {
  VScriptedNameServer first([](const Bytes&) { return std::vector<VReply>{}; });
  VScriptedNameServer second([](const Bytes&) { return std::vector<VReply>{}; });
  useServers({first.address(), second.address()});
  VDNR::setAttemptTimeout(std::chrono::milliseconds(100));

  VResult<std::vector<std::uint32_t>> addresses = VDNR::searchAddress("silent.test", 19);
  ASSERT_FALSE(addresses.ok());
  EXPECT_EQ(addresses.status().text(), "DNS transaction timeout");
  EXPECT_TRUE(first.waitForQueries(2));
  EXPECT_TRUE(second.waitForQueries(1));
  EXPECT_EQ(first.queries(), 2);
  EXPECT_EQ(second.queries(), 1);

  VResult<dnsMXSearchResult> mx = VDNR::searchMXRecords("silent.test");
  ASSERT_FALSE(mx.ok());
  EXPECT_EQ(mx.status().text(), "DNS transaction timeout");
}

// A query waiting behind an older unanswered one still has its own attempts timed: by the
// time the older lookup has used up its three, the younger one has been resent as well.
TEST_F(VDNRTest, EveryWaitingQueryIsTimedOnItsOwn) {
  std::mutex mutex;
  std::map<std::string, int> seen;  // guarded by mutex
  VScriptedNameServer server([&](const Bytes& query) {
    std::lock_guard<std::mutex> guard(mutex);
    ++seen[ReadQuestion(query).name];
    return std::vector<VReply>{};
  });
  useServers({server.address()});
  VDNR::setAttemptTimeout(std::chrono::milliseconds(200));

  std::thread older([] { EXPECT_FALSE(VDNR::searchAddress("older.test", 19).ok()); });
  ASSERT_TRUE(server.waitForQueries(1));
  std::thread younger([] { EXPECT_FALSE(VDNR::searchAddress("younger.test", 19).ok()); });
  older.join();
  int youngerSends = 0;
  {
    std::lock_guard<std::mutex> guard(mutex);
    youngerSends = seen["younger.test"];
  }
  younger.join();
  EXPECT_GE(youngerSends, 2);
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(seen["older.test"], 3);
}

// A lost datagram is made good by the resend, which keeps the query's identifier.
TEST_F(VDNRTest, TheResendIsAnswered) {
  std::mutex mutex;
  std::vector<std::uint16_t> ids;  // guarded by mutex
  VScriptedNameServer server([&](const Bytes& query) {
    std::lock_guard<std::mutex> guard(mutex);
    ids.push_back(ReadQuestion(query).id);
    if (ids.size() == 1) {
      return std::vector<VReply>{};
    }
    return std::vector<VReply>{
        {Answer(query, kTestFlagsAnswer, {{"lossy.test", 1, TestAData(Address(192, 0, 2, 7))}})}};
  });
  useServers({server.address()});
  VDNR::setAttemptTimeout(std::chrono::milliseconds(100));

  VResult<std::vector<std::uint32_t>> addresses = VDNR::searchAddress("lossy.test", 19);
  ASSERT_TRUE(addresses.ok()) << addresses.status().text();
  EXPECT_EQ(addresses.value(), std::vector<std::uint32_t>{Address(192, 0, 2, 7)});
  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
}

// Answers every name with 192.0.2.9, except "silent.test", which gets no answer at all.
std::vector<VReply> AnswerAllButSilent(const Bytes& query) {
  const VQuestion question = ReadQuestion(query);
  if (question.name == "silent.test") {
    return {};
  }
  return {
      {Answer(query, kTestFlagsAnswer, {{question.name, 1, TestAData(Address(192, 0, 2, 9))}})}};
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Strangers choose the names the server looks up, so a forged answer must be made hard to
// place: every send, resends included, leaves from a socket of its own on a random port, and
// no socket outlives its lookup.
TEST_F(VDNRTest, EverySendLeavesFromAPortOfItsOwn) {
  VScriptedNameServer server(&AnswerAllButSilent);
  useServers({server.address()});
  VDNR::setAttemptTimeout(std::chrono::milliseconds(50));
  const std::size_t descriptorsBefore = OpenDescriptors();

  constexpr int kLookups = 8;
  for (int i = 0; i < kLookups; ++i) {
    EXPECT_TRUE(VDNR::searchAddress("host" + std::to_string(i) + ".test", 19).ok()) << i;
  }
  EXPECT_EQ(VDNR::searchAddress("silent.test", 19).status().text(), "DNS transaction timeout");
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);

  ASSERT_TRUE(server.waitForQueries(kLookups + VDNR::kAttempts));
  const std::vector<std::uint16_t> ports = server.sourcePorts();
  const std::set<std::uint16_t> distinct(ports.begin(), ports.end());
  std::string list;
  for (const std::uint16_t port : ports) {
    list += " " + std::to_string(port);
  }
  // The sends of the silent lookup are open together, so their ports differ for sure; the
  // others are drawn anew each time, and two of them meet by chance about once in 500 runs.
  EXPECT_GE(distinct.size(), ports.size() - 1) << "ports:" << list;
}

// The receiver meets an exception while it hands over an answer, and the time-outer while it
// ends an attempt. Both go on: the answer still counts, and later lookups are answered and
// timed out as before.
TEST_F(VDNRTest, ThreadsGoOnAfterAnException) {
  VScriptedNameServer server(&AnswerAllButSilent);
  useServers({server.address()});
  VDNR::setAttemptTimeout(std::chrono::milliseconds(50));
  VThrowingLog log;
  log.arm("got %d/%d bytes:%P");        // the receiver's line
  log.arm("DNS transaction time-out");  // the time-outer's line
  SystemLog = &log;
  VSettings verbose;
  verbose.addInt(kLogAllInfo, VDNR::keyDNRLogLevel);
  EXPECT_TRUE(VDNR::setSettings(verbose));

  for (int round = 0; round < 2; ++round) {
    VResult<std::vector<std::uint32_t>> answered = VDNR::searchAddress("answered.test", 19);
    ASSERT_TRUE(answered.ok()) << "round " << round << ": " << answered.status().text();
    EXPECT_EQ(answered.value(), std::vector<std::uint32_t>{Address(192, 0, 2, 9)});
    EXPECT_EQ(VDNR::searchAddress("silent.test", 19).status().text(), "DNS transaction timeout")
        << "round " << round;
  }
  VDNR::close();  // no thread of the resolver writes to the log any more
  SystemLog = nullptr;
  EXPECT_EQ(log.armed(), 0u) << "a thread did not reach its exception";
  EXPECT_EQ(log.count("%s: exception raised: %s"), 2u);
}

TEST_F(VDNRTest, ParallelLookupsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kLookups = 25;
  // The answer's address is read from the name "h<thread>-<lookup>.test".
  VScriptedNameServer server([](const Bytes& query) {
    const VQuestion question = ReadQuestion(query);
    unsigned thread = 0;
    unsigned lookup = 0;
    if (std::sscanf(question.name.c_str(), "h%u-%u.test", &thread, &lookup) != 2) {
      return std::vector<VReply>{};
    }
    return std::vector<VReply>{
        {Answer(query, kTestFlagsAnswer,
                {{question.name, 1, TestAData(Address(198, 18, thread, lookup))}})}};
  });
  useServers({server.address()});

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kLookups; ++i) {
        const std::string name = "h" + std::to_string(t) + "-" + std::to_string(i) + ".test";
        VResult<std::vector<std::uint32_t>> addresses = VDNR::searchAddress(name, 9);
        const std::uint32_t expected =
            Address(198, 18, static_cast<unsigned>(t), static_cast<unsigned>(i));
        if (!addresses.ok() || addresses.value() != std::vector<std::uint32_t>{expected}) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.queries(), kThreads * kLookups);
}

TEST_F(VDNRTest, NamesThatNeedNoQuerySendNothing) {
  VScriptedNameServer server(
      [](const Bytes& query) { return std::vector<VReply>{{Answer(query, 0x8183, {})}}; });
  useServers({server.address()});
  struct Case {
    std::string name;
    std::optional<std::uint32_t> address;  // none: refused as a bad host name
  };
  const Case cases[] = {
      {"127.0.0.1", Address(127, 0, 0, 1)},
      {"192.0.2.44", Address(192, 0, 2, 44)},
      {"", std::nullopt},
      {"a..test", std::nullopt},
      {"a.test.", std::nullopt},
      {std::string(64, 'x') + ".test", std::nullopt},
      {std::string(254, 'x'), std::nullopt},
      {"caf\xc3\xa9.test", std::nullopt},
      {"bad\rname.test", std::nullopt},
  };
  for (const Case& c : cases) {
    VResult<std::vector<std::uint32_t>> addresses = VDNR::searchAddress(c.name, 19);
    if (c.address) {
      ASSERT_TRUE(addresses.ok()) << c.name;
      EXPECT_EQ(addresses.value(), std::vector<std::uint32_t>{*c.address}) << c.name;
      continue;
    }
    ASSERT_FALSE(addresses.ok()) << c.name;
    EXPECT_EQ(addresses.status().text(), "bad host name") << c.name;
    VResult<dnsMXSearchResult> mx = VDNR::searchMXRecords(c.name);
    ASSERT_FALSE(mx.ok()) << c.name;
    EXPECT_EQ(mx.status().text(), "bad host name") << c.name;
  }
  // A real query afterwards is the first thing the server sees.
  EXPECT_FALSE(VDNR::searchAddress("after.test", 19).ok());
  EXPECT_EQ(server.queries(), 1);
}

TEST_F(VDNRTest, CloseEndsWaitingLookups) {
  VScriptedNameServer server([](const Bytes&) { return std::vector<VReply>{}; });
  useServers({server.address()});
  VDNR::setAttemptTimeout(std::chrono::seconds(50));
  VResult<std::vector<std::uint32_t>> result = VStatus::Error("not run");
  std::thread lookup([&result] { result = VDNR::searchAddress("waiting.test", 19); });
  ASSERT_TRUE(server.waitForQueries(1));
  VDNR::close();
  lookup.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().text(), "No DNR resources");

  // Stopped: lookups fail without a query; dotted addresses still work.
  EXPECT_EQ(VDNR::searchAddress("x.test", 19).status().text(), "DNR System Error");
  EXPECT_EQ(VDNR::searchMXRecords("x.test").status().text(), "No DNR resources");
  EXPECT_EQ(VDNR::searchTXTRecords("x.test").status().text(), "No DNR resources");
  EXPECT_TRUE(VDNR::searchAddress("10.1.2.3", 19).ok());
  EXPECT_EQ(server.queries(), 1);

  // And it starts again.
  VDNR::initialize();
  EXPECT_TRUE(VDNR::isRunning());
}

}  // namespace

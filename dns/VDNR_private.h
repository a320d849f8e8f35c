#pragma once
// Shared by the resolver's own files (VDNR*.cpp) only.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/VFileDescriptor.h"
#include "core/VLock.h"
#include "core/VLog.h"
#include "dns/VDNR.h"
#include "net/VSocket.h"

using VDNRClock = std::chrono::steady_clock;

// One outstanding query. Lives on the requester's stack while it waits; the receiver and the
// time-outer reach it through the queue. Every field below `query` is guarded by the lock.
// Its sockets are closed when it leaves the queue, so the receiver never reads a socket whose
// request has gone.
struct VDNR::Request {
  std::uint16_t theID = 0;
  std::string_view pSourceName;  // for the log
  VDNSType type = VDNSType::kA;
  std::vector<std::uint8_t> query;
  std::vector<std::uint8_t> response;  // the accepted answer
  VDNSServer answeredBy{};             // the server it came from
  // Every server this query went to: an answer is taken from these only.
  std::array<VDNSServer, kAttempts> sentTo{};
  // The socket of each attempt, connected to the server of the same index. Each has a port
  // of its own, so a forger has to guess the port as well as the identifier; they stay open
  // until the query ends, so a late answer to an earlier attempt still counts.
  std::array<VSocket, kAttempts> sockets;
  int nSent = 0;
  VDNRClock::time_point startTime;  // when last sent
  bool answered = false;
  bool timedOut = false;  // set by the time-outer for the current attempt
  std::condition_variable_any wake;
};

// The running resolver. Shared: lookups hold a reference while they use it, so close() can
// retire it while a late caller still finishes on it safely.
struct VDNR::Runtime {
  VLock theLock{"DNR"};
  // The receiver's wake-up pipe (both ends non-blocking): written when a socket joins or
  // leaves the queue and when close() asks the receiver to stop.
  VFileDescriptor wakeReader;
  VFileDescriptor wakeWriter;
  std::vector<Request*> theQueue;             // in the order first sent; guarded by theLock
  bool stopFlag = false;                      // guarded by theLock
  std::condition_variable_any timeouterWake;  // used with theLock
  std::thread receiverThread;
  std::thread timeouterThread;
};

// Process-wide: the settings, which outlive a restart of the resolver, and the running one.
struct VDNR::Config {
  std::mutex mutex;                    // a leaf: guards the two lists
  std::vector<VDNSServer> configured;  // "DNSServers"; guarded by mutex
  std::vector<VDNSServer> system;      // from resolv.conf; guarded by mutex
  std::atomic<int> theDNRLogLevel{kDefaultLogLevel};
  std::atomic<std::int64_t> timeoutMilliseconds{kDefaultTimeoutSeconds * 1000};
  // The running resolver, or null; swapped whole. Holders of a copy keep it alive.
  std::mutex runtimeMutex;           // a leaf: guards current
  std::shared_ptr<Runtime> current;  // guarded by runtimeMutex
};

// How log lines name a server: "[192.0.2.1]" as they always have, "[2001:db8::1]".
inline std::string DNSServerLogName(const VDNSServer& server) {
  return "[" + server.address.text() + "]";
}

// Writes a resolver log line when `level` is at most the resolver's log level, tagged
// "DNR-<identifier>" with the looked-up name where other lines name the remote host.
template <typename... Args>
void DNRLog(int level, std::uint16_t id, std::string_view name, std::string_view format,
            const Args&... args) {
  if (level > VDNR::logLevel()) {
    return;
  }
  char tag[16];
  std::snprintf(tag, sizeof tag, "DNR-%05u", static_cast<unsigned>(id));
  const std::string lineName(name);
  LogLine(tag, lineName.c_str(), level, format, args...);
}

#pragma once
// VStreamDispatch: the pool of stream threads behind one listener or behind the SMTP
// delivery channels. Threads serve one job after another; threads are created when no idle
// one is left and stay for later jobs until close(). At most `maxStreams` jobs are admitted at
// a time: a job posted beyond that is refused at once (the caller closes the connection or
// keeps the work queued). Connections are also counted per peer address, so that a poster
// can cap what one address may hold.
//
// Parking. Session objects (made by the factory) are not owned by a thread: a thread holds
// one while it serves a job and keeps it as its spare between jobs. A session that waits for
// its client with nothing buffered may park (VStream::parkUntil): when its processInput or
// resumeInput returns, the thread hands the object to the dispatcher's parker
// (VStreamParker: one epoll thread and a min-heap of deadlines, started on the first park)
// and takes the next job with a fresh object from the spare list or the factory. When the
// socket turns readable or closes, the deadline passes, or wakeParked() is called for it,
// the parker posts a resume job, and any pool thread continues the session where it left
// off. A parked session holds no thread and no buffers: its object, its socket, (under
// TLS) the library's session state and the part of a line its client has begun
// (VStream::readLineOrPark). It stays admitted: the channel limit and the count per
// address include it, busyCount() counts it and parkedCount() tells how many are parked;
// close() aborts and finishes parked sessions like running ones.
//
// Threads: jobs are posted by acceptor and delivery threads and by the parker, taken by
// stream threads; the limit changes on the main or an HTTP thread; close() runs on the thread
// closing the owner. jobLock_ ("Stream-Dispatch") guards the job queue, the counters, the
// busy list and the spare objects. Lock order: jobLock_ may be held while a stream's socket
// lock is taken (abort), never the reverse; the parker is never called with jobLock_ held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/VLock.h"
#include "net/VStreamJob.h"

class VModule;
class VStream;
class VStreamParker;
enum class VParkWake;

// Makes a new session object of the dispatcher's session class; nullptr on failure.
using VStreamFactory = std::function<std::unique_ptr<VStream>()>;

// The answer to a posted connection.
enum class VAdmission {
  kAdmitted,
  kAllChannelsBusy,  // the channel limit is reached
  kAddressBusy,      // the peer address holds as many connections as the poster allows
  kRefused,          // closing, or no stream thread could be started
};

class VStreamDispatch {
 public:
  // `module` is not owned and must outlive the dispatcher; it may be null (no logging).
  VStreamDispatch(VModule* module, VStreamFactory factory);
  // Closes the dispatcher if close() has not been called.
  ~VStreamDispatch();
  VStreamDispatch(const VStreamDispatch&) = delete;
  VStreamDispatch& operator=(const VStreamDispatch&) = delete;

  // Posts an accepted connection; the socket is taken only when the job is accepted. False
  // (the caller still holds the socket) when the channel limit is reached, the dispatcher is
  // closing, or no stream thread could be started.
  bool putJobSocket(VSocket&& socket, const VIPAddress& remoteAddress);
  // The same, and also refused (kAddressBusy) when `perAddressLimit` connections from
  // `remoteAddress` are admitted already; a limit of 0 means none. Connections are counted by
  // the address's limitGroup(): an IPv4 address alone, an IPv6 address with its whole /64.
  // The socket is taken only when the answer is kAdmitted.
  VAdmission admitConnection(VSocket&& socket, const VIPAddress& remoteAddress,
                             std::int32_t perAddressLimit);
  // Posts an output job; counted against the channel limit like a connection.
  bool putOutputJob(std::shared_ptr<void> parm);

  // Resumes `stream` (kWake) if it is parked; otherwise its own flag keeps the request for
  // its next park. Any thread; called by VStream::wakeParked.
  void wakeParked(VStream* stream);

  void setMaxStreams(std::int32_t limit);
  std::int32_t getMaxStreams() const;
  // Every connection posted from now on starts with a TLS handshake (a port of implicit
  // TLS) or not.
  void setImplicitTLS(bool on) { implicitTLS_.store(on, std::memory_order_release); }
  bool implicitTLS() const { return implicitTLS_.load(std::memory_order_acquire); }
  // Every connection posted from now on starts with a PROXY protocol header, to arrive within
  // `timeOut`; zero: none does. The poster admits only connections from trusted proxies then.
  void setProxyHeaderTimeOut(std::chrono::milliseconds timeOut) {
    proxyHeaderTimeOut_.store(timeOut.count(), std::memory_order_release);
  }
  std::chrono::milliseconds proxyHeaderTimeOut() const {
    return std::chrono::milliseconds(proxyHeaderTimeOut_.load(std::memory_order_acquire));
  }
  // Resumed sessions start new threads only while fewer threads than this run, not counting
  // those waiting for their peers (a new connection always may): 8 per processor, at least
  // kMinResumeThreads. A resumed session normally reads one command and parks again; one
  // that waits for a slow client leaves its place to the resumes queued behind it.
  static constexpr std::int32_t kMinResumeThreads = 16;
  void setResumeThreadLimit(std::int32_t limit);
  // A session's thread waits for its peer (a read or a write that may block) between these
  // two calls. Meanwhile it does not count against the resume thread limit, so that clients
  // trickling their input cannot hold back the jobs queued behind them: while queued jobs
  // outnumber the free threads, new threads are started for them. Any thread.
  void peerWaitBegins();
  void peerWaitEnds();
  // Whether fewer than the channel limit of jobs are admitted.
  bool canAssignStream() const;
  VModule* module() const { return module_; }

  // Refuses further jobs, aborts every busy session (its blocked I/O returns at once), ends
  // the idle threads and joins every thread. Returns when every session has ended.
  void close();

  // Snapshots for monitoring pages and tests.
  std::int32_t threadCount() const;  // stream threads alive, busy or idle
  std::int32_t busyCount() const;    // jobs admitted and not finished, parked ones included
  std::int32_t parkedCount() const;  // sessions parked, or posted to resume and not yet taken
  std::int32_t jobsTaken() const;    // the last job number given out
  // Connections from `address` (its limitGroup()) admitted and not finished.
  std::int32_t connectionsFrom(const VIPAddress& address) const;

 private:
  // Moves from `job` only when it is admitted.
  VAdmission postJob(VStreamJob& job, std::int32_t perAddressLimit);
  // Starts one more stream thread; false (logged) when that fails. Called with jobLock_ held.
  bool startThreadLocked();
  // Starts threads while queued jobs outnumber the free threads and the threads not waiting
  // for their peers are fewer than the resume limit; when the limit (or a failure) stops
  // it, threadsWanted_ tells peerWaitBegins to look again. Called with jobLock_ held.
  void startThreadsForQueueLocked();
  std::size_t queuedLocked() const { return newJobs_.size() + resumes_.size(); }
  // Threads alive and not serving a job: waiting for one, or about to take one.
  std::int32_t freeThreadsLocked() const {
    return nStreams_ - static_cast<std::int32_t>(busyStreams_.size());
  }
  // Counts one connection from `address` less. Called with jobLock_ held.
  void uncountConnectionLocked(const VIPAddress& group);
  void threadBody();
  // Blocks until a job arrives and gives the session object for it in `stream` (the parked
  // one of a resume job; else the thread's spare, one from the spare list or a new one);
  // std::nullopt tells the thread to end.
  std::optional<VStreamJob> takeJob(std::unique_ptr<VStream>& stream);
  // The job of `stream` is over (`parked` false) or it parked: it is no longer busy.
  void endJob(VStream& stream, bool parked);
  // Hands a stream that asked to park to the parker; when that fails, ends its session.
  void parkStream(std::unique_ptr<VStream>& stream);
  // The parker's resume function: posts a resume job (or, while closing, keeps the stream
  // for close() to finish).
  void resumeParked(std::unique_ptr<VStream> stream, VParkWake why);
  // The session of a parked (or refused resume) stream ended without a thread serving it:
  // aborts and finishes it, and counts it out. Called without jobLock_.
  void finishUnserved(std::unique_ptr<VStream> stream);
  // A parked session that ended without being served again leaves the counts. Called with
  // jobLock_ held.
  void uncountParkedLocked(VStream& stream);

  VModule* module_;  // not owned; outlives the dispatcher
  VStreamFactory factory_;

  mutable VLock jobLock_{"Stream-Dispatch"};
  std::condition_variable_any jobPosted_;  // a job waits, or stopFlag_ was set
  // Guarded by jobLock_: jobs posted and not yet taken. New connections and output jobs
  // are taken before resumes, so that a connection is greeted even while resumed sessions
  // wait for a thread (each new one brings its own thread when none is free).
  std::deque<VStreamJob> newJobs_;
  std::deque<VStreamJob> resumes_;
  std::vector<VStream*> busyStreams_;  // guarded by jobLock_; streams serving a job
  // Guarded by jobLock_: session objects free for new connections, at most one per thread.
  std::vector<std::unique_ptr<VStream>> spareStreams_;
  // Guarded by jobLock_: parked sessions let go while closing, finished by close().
  std::vector<std::unique_ptr<VStream>> orphans_;
  std::unique_ptr<VStreamParker> parker_;  // made with the dispatcher; its own lock guards it
  // Guarded by jobLock_: admitted input jobs per peer address group; a group leaves at zero.
  std::unordered_map<VIPAddress, std::int32_t, VIPAddress::Hash> connectionsPerAddress_;
  std::vector<std::thread> threads_;  // guarded by jobLock_; joined by close()
  std::int32_t maxStreams_ = 0;       // guarded by jobLock_
  std::int32_t nStreams_ = 0;         // guarded by jobLock_; threads alive
  std::int32_t admitted_ = 0;         // guarded by jobLock_; jobs queued, served or parked
  std::int32_t parked_ = 0;           // guarded by jobLock_; parked or waiting to resume
  std::int32_t resumeThreadLimit_;    // guarded by jobLock_
  // Threads waiting for their peers (peerWaitBegins); read under jobLock_ for the limit.
  std::atomic<std::int32_t> waitingOnPeer_{0};
  // Set under jobLock_ while queued jobs outnumber the free threads and no more could be
  // started within the limit; peerWaitBegins then looks again.
  std::atomic<bool> threadsWanted_{false};
  std::int32_t jobID_ = 0;  // guarded by jobLock_
  bool stopFlag_ = false;   // guarded by jobLock_
  bool closed_ = false;     // guarded by jobLock_; close() has joined
  std::atomic<bool> implicitTLS_{false};
  std::atomic<std::int64_t> proxyHeaderTimeOut_{0};  // milliseconds
};

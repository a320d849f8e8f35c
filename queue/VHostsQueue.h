#pragma once
// VHostsQueue: the addresses a delivery module still has to deliver, per destination host.
// Each module keeps one. The enqueuer adds batches (enqueueMessageToHost); the module's
// delivery threads take the next host that is due (getWaitingHost), deliver its batches,
// report each one (doneBatch) or postpone it (delayBatch), and give the host back
// (releaseActiveHost). Hosts and batches carry GMT times before which they must not be
// tried, and waiting threads sleep exactly until the earliest of them: there is no timer.
//
// `queueLock_` (named after the module; the last lock of the message path) guards the
// waiting and active lists, every host's batch list, `firstDelay_` and `nWaitingProcessors_`.
// Its condition tells waiting delivery threads: 1 = look again, 0 = nothing is due before
// `firstDelay_`. Addresses are reported to the dequeuer outside the lock.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VLock.h"
#include "core/VModule.h"
#include "queue/VEnvelope.h"
#include "queue/VHost.h"

inline constexpr std::uint32_t kNoDelay = 0xFFFFFFFFu;  // firstDelay when no host waits
inline constexpr char tReleasingReport[] = "releasing";

class VHostsQueue {
 public:
  using Clock = std::uint32_t (*)();  // GMT seconds; tests pass their own

  // initWithModule: a new empty queue whose lock is named after the module.
  explicit VHostsQueue(VModule* module, Clock clock = nullptr);
  // A queue destroyed while it still holds hosts or threads, or without close, writes a
  // "+++" line; otherwise logs "queue closed".
  ~VHostsQueue();
  VHostsQueue(const VHostsQueue&) = delete;
  VHostsQueue& operator=(const VHostsQueue&) = delete;

  // Takes ownership of `batch` and queues it for `host` (compared with letter case). A
  // stopped queue refuses it with a "+++" line: its addresses are given back (status 0).
  // Enqueuer thread.
  void enqueueMessageToHost(std::string_view host, std::unique_ptr<messageBatch> batch);

  // The next due host, now active and held by the calling thread; blocks until one is due.
  // nullptr once the queue is stopping.
  VHost* getWaitingHost();
  // The calling thread gives a host back: disposed when it has no batches, else waiting.
  void releaseActiveHost(VHost* host);

  // Reports every address of `batch` to the dequeuer with this status and report, frees the
  // batch and returns the batch that followed it.
  messageBatch* doneBatch(messageBatch* batch, VHost* host, VAddressStatus status,
                          std::optional<std::string_view> report);
  // Moves `batch` to its place with delay = now + seconds; returns the batch that followed it
  // before the move. `reply` (what the remote server said) is kept for the queue pages.
  messageBatch* delayBatch(messageBatch* batch, VHost* host, std::uint32_t seconds,
                           std::optional<std::string_view> reply = std::nullopt);
  // doneBatch for every batch of the host.
  void doneHostBatches(VHost* host, VAddressStatus status, std::optional<std::string_view> report);
  // Clears the delay of the waiting host of that name (ETRN); its number of batches, or 0
  // when no such host waits.
  std::size_t resetHostDelay(std::string_view host);

  // Inserts `batch` into the host's list at its place; true when it became the first batch.
  // Called with queueLock() held: a module putting a batch back into a host it holds must
  // take the lock for it.
  bool enqueueBatch(std::unique_ptr<messageBatch> batch, VHost* host);

  // Shutdown: stop wakes every thread in getWaitingHost (they get nullptr) and refuses new
  // batches; close (after stop, with no active host) gives back every waiting address with
  // status 0 and the report "releasing", telling the module the delays still running.
  void stop();
  void close();

  VLock& queueLock() { return queueLock_; }
  VModule* theModule() const { return theModule_; }
  std::uint32_t now() const { return clock_(); }

  // ---- Administration (VHostsQueue_Admin.cpp) ---------------------------------------------
  // What the queue pages show of one batch of a message.
  struct BatchInfo {
    std::string host;
    std::vector<std::uint64_t> addressPositions;  // the addresses' envelope lines
    std::uint32_t nextAttempt = 0;                // GMT seconds; 0 = as soon as possible
    bool active = false;                          // a delivery thread holds its host
    std::string lastReply;
    std::string tlsPolicy;  // of the host's last connection
  };
  std::vector<BatchInfo> batchesOfMessage(const VMessage& message) const;
  // Whether a delivery thread holds a host with a batch of `message`.
  bool isDelivering(const VMessage& message) const;
  // Takes every batch of `message` out of the waiting hosts and hands them over; the hosts
  // left empty go. Nothing is taken, and false returned, while a delivery thread holds a
  // host with a batch of it: that batch may be on the wire.
  bool takeMessageBatches(const VMessage& message,
                          std::vector<std::unique_ptr<messageBatch>>& taken);
  // Makes every waiting host with a batch of `message` due now (host and batch delays
  // cleared) and wakes a delivery thread; the number of hosts.
  std::size_t retryMessageNow(const VMessage& message);

  // Snapshots for the queue page and tests.
  std::uint32_t firstDelay() const;
  std::vector<std::string> waitingHostNames() const;
  std::vector<std::string> activeHostNames() const;

  template <typename... Args>
  void log(int level, const VHost* host, std::string_view format, const Args&... args) const {
    if (theModule_ != nullptr && level <= theModule_->logLevel_.load(std::memory_order_relaxed)) {
      LogLine(theModule_->name(), host != nullptr ? host->name().c_str() : nullptr, level, format,
              args...);
    }
  }

 private:
  using HostList = std::list<std::unique_ptr<VHost>>;

  // Under the lock.
  static HostList::iterator findHost(HostList& list, std::string_view name);
  static HostList::iterator findHost(HostList& list, const VHost* host);
  void enqueueHostInWaiting(std::unique_ptr<VHost> host);
  void reenqueueHostInWaiting(HostList::iterator host);
  bool firstWaitingIsDue() const;
  // Recomputes firstDelay_ and releases the lock with the condition the state calls for;
  // returns the new firstDelay_.
  std::uint32_t setFirstDelay(bool calledFromGet);
  void logLists(bool calledFromGet) const;

  VModule* theModule_;  // not owned; owns this queue
  Clock clock_;
  std::string lockName_;     // the lock keeps a pointer to this text
  mutable VLock queueLock_;  // see the header comment
  std::uint32_t firstDelay_ = kNoDelay;
  HostList waiting_;  // by effective delay, earliest first; ties in arrival order
  HostList active_;   // in the order taken
  std::int16_t nWaitingProcessors_ = 0;
  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> closeFlag_{false};
};

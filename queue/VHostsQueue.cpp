/*
 * Keeps a module's hosts in two lists under one lock: waiting_, ordered by effective delay, and
 * active_, the hosts delivery threads have taken. enqueueMessageToHost adds a batch to its host,
 * creating the host when needed; getWaitingHost blocks until the first waiting host is due and
 * moves it to active_; releaseActiveHost puts it back in order, or frees it once it has no
 * batches. The paths that change the lists end in setFirstDelay, which records the first due time
 * and releases the lock with condition 1 when a waiting thread should wake. Shutdown is stop,
 * which wakes and drains the waiting threads, then close, which gives back every remaining
 * address.
 */
#include "queue/VHostsQueue.h"

#include <chrono>
#include <utility>

#include "core/VServer.h"
#include "core/VUtilities_Time.h"
#include "queue/VMessage.h"

namespace {

std::uint32_t SystemClock() {
  return GetGMTTime();
}

}  // namespace

// A null clock falls back to the system GMT clock; the lock is named after the module, or "host
// queue" without one.
VHostsQueue::VHostsQueue(VModule* module, Clock clock)
    : theModule_(module),
      clock_(clock != nullptr ? clock : &SystemClock),
      lockName_(module != nullptr ? module->name() : "host queue"),
      queueLock_(lockName_.c_str()) {}

VHostsQueue::~VHostsQueue() {
  // A queue freed before close, or with hosts or threads still inside, is only reported; the
  // closing line is written only after a complete close.
  if (!waiting_.empty() || !active_.empty() || nWaitingProcessors_ != 0 || !closeFlag_.load()) {
    ConsoleLine("+++ host queue " + lockName_ + " released unclosed: waiting=" +
                std::to_string(waiting_.size()) + " active=" + std::to_string(active_.size()) +
                " threads=" + std::to_string(nWaitingProcessors_));
    return;
  }
  log(kLogAllInfo, nullptr, "queue closed");
}

// ---- Lists (queueLock_ held) --------------------------------------------------------------

VHostsQueue::HostList::iterator VHostsQueue::findHost(HostList& list, std::string_view name) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->name() == name) {
      return it;
    }
  }
  return list.end();
}

VHostsQueue::HostList::iterator VHostsQueue::findHost(HostList& list, const VHost* host) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == host) {
      return it;
    }
  }
  return list.end();
}

// The walk passes every host with an equal or earlier delay, so equal delays keep arrival order:
// with delays 10, 20, 20 a new 20 goes after both 20s.
void VHostsQueue::enqueueHostInWaiting(std::unique_ptr<VHost> host) {
  const std::uint32_t delay = host->effectiveDelay();
  auto place = waiting_.begin();
  while (place != waiting_.end() && (*place)->effectiveDelay() <= delay) {
    ++place;
  }
  waiting_.insert(place, std::move(host));
}

void VHostsQueue::reenqueueHostInWaiting(HostList::iterator host) {
  // The host is moved out before erase so it survives leaving the list.
  std::unique_ptr<VHost> moved = std::move(*host);
  waiting_.erase(host);
  enqueueHostInWaiting(std::move(moved));
}

bool VHostsQueue::enqueueBatch(std::unique_ptr<messageBatch> batch, VHost* host) {
  const std::uint32_t now = clock_();
  messageBatch* after = host->lastBatch();
  // Walks back from the tail past batches still in the future and later than the new one. With now
  // 100, delays 0, 300, 500 and a new batch at 200, the walk stops at 0, giving 0, 200, 300, 500.
  // True means the batch became the head, the only case in which the host's effective delay can
  // change.
  while (after != nullptr && after->delay > now && after->delay > batch->delay) {
    after = after->prev;
  }
  host->insertBatchAfter(after, std::move(batch));
  return after == nullptr;
}

bool VHostsQueue::firstWaitingIsDue() const {
  return !waiting_.empty() && waiting_.front()->effectiveDelay() <= clock_();
}

void VHostsQueue::logLists(bool calledFromGet) const {
  if (theModule_ == nullptr || theModule_->logLevel_.load() < kLogAllInfo) {
    return;
  }
  // Up to three names from each list; unused slots stay empty strings.
  std::string names[6];
  std::size_t index = 0;
  for (auto it = waiting_.begin(); it != waiting_.end() && index < 3; ++it) {
    names[index++] = (*it)->name();
  }
  index = 3;
  for (auto it = active_.begin(); it != active_.end() && index < 6; ++it) {
    names[index++] = (*it)->name();
  }
  log(kLogAllInfo, nullptr, "waiting%s: %s %s %s active: %s %s %s", calledFromGet ? "(get)" : "",
      names[0], names[1], names[2], names[3], names[4], names[5]);
}

// Called with the lock held; every branch releases it.
std::uint32_t VHostsQueue::setFirstDelay(bool calledFromGet) {
  logLists(calledFromGet);
  const bool stopped = stopFlag_.load();
  if (waiting_.empty()) {
    firstDelay_ = kNoDelay;
    log(kLogAllInfo, nullptr, "queue is empty");
    // With no hosts, condition 1 is set only when stopping, so idle threads keep sleeping.
    queueLock_.unlockWithCondition(stopped ? 1 : 0);
    return kNoDelay;
  }
  const VHost* first = waiting_.front().get();
  const std::uint32_t delay = first->effectiveDelay();
  const std::uint32_t now = clock_();
  if (delay <= now) {
    firstDelay_ = delay;
    log(kLogAllInfo, first, "in queue");
    queueLock_.unlockWithCondition(1);
    return delay;
  }
  const bool changed = firstDelay_ != delay;
  firstDelay_ = delay;
  log(kLogAllInfo, first, "in queue with %d second(s) delay", delay - now);
  // A future host wakes waiters only when stopping, or when a change from outside getWaitingHost
  // moved the first due time, so they recompute their timeout; getWaitingHost's own call leaves 0
  // so it does not wake itself.
  queueLock_.unlockWithCondition(stopped || (!calledFromGet && changed) ? 1 : 0);
  return delay;
}

// ---- Adding and taking ---------------------------------------------------------------------

void VHostsQueue::enqueueMessageToHost(std::string_view host, std::unique_ptr<messageBatch> batch) {
  // In a stopped queue each address is given back as waiting, so it stays in its queue file.
  if (stopFlag_.load()) {
    ConsoleLine("+++ enqueueing a message into a stopped queue!");
    // Given back rather than dropped: the addresses stay waiting in their queue file.
    std::shared_ptr<VMessage> message = batch->theMessage;
    while (VAddress* address = batch->addresses.head()) {
      batch->addresses.remove(address);
      message->addressDone(address, theModule_, kGivenBack, tReleasingReport);
    }
    return;
  }
  const std::uint32_t fileID = batch->theMessage->fileID();
  queueLock_.lock();
  const char* state = "active";
  HostList::iterator found = findHost(active_, host);
  std::unique_ptr<VHost> created;
  std::uint32_t oldDelay = 0;
  VHost* target = nullptr;
  if (found != active_.end()) {
    target = found->get();
  } else if (found = findHost(waiting_, host); found != waiting_.end()) {
    state = "waiting";
    target = found->get();
    oldDelay = target->effectiveDelay();
  } else {
    state = "new";
    created = std::make_unique<VHost>(host, theModule_);
    target = created.get();
    log(kLogLowLevel, target, "record created");
  }
  log(kLogLowLevel, target, "%f enqueueing (%s)", fileID, state);
  const bool becameFirst = enqueueBatch(std::move(batch), target);
  // A new host is placed after its batch is added, so its position reflects that batch's delay.
  if (created != nullptr) {
    enqueueHostInWaiting(std::move(created));
  } else if (state[0] == 'w' && becameFirst) {
    log(kLogLowLevel, target, "delay changed, reenqueueing");
    if (target->effectiveDelay() < oldDelay) {
      reenqueueHostInWaiting(found);
    }
  }
  (void)setFirstDelay(false);
}

VHost* VHostsQueue::getWaitingHost() {
  queueLock_.lock();
  VHost* result = nullptr;
  if (!stopFlag_.load()) {
    // Counted so that stop knows how many threads it must wake and wait for.
    ++nWaitingProcessors_;
    while (!stopFlag_.load() && !firstWaitingIsDue()) {
      const std::uint32_t until = setFirstDelay(true);  // releases the lock
      if (until == kNoDelay) {
        // No hosts at all: sleep until condition 1, set when a change should wake waiters or by
        // stop.
        queueLock_.lockWhenCondition(1);
        continue;
      }
      const std::uint32_t now = clock_();
      const auto wait = std::chrono::seconds(until > now ? until - now : 0);
      // Waits until the first host is due plus 10 ms (30 seconds ahead gives 30010 ms); on timeout
      // the lock is taken plainly and the loop checks again.
      if (!queueLock_.lockWhenCondition(
              1, std::chrono::milliseconds(wait) + std::chrono::milliseconds(10))) {
        queueLock_.lock();
      }
    }
    // The loop can also end through stop, so whether a host is due is checked again.
    if (!stopFlag_.load() && firstWaitingIsDue()) {
      // Splice moves the front host without touching its unique_ptr, so the returned pointer stays
      // valid while the host is active.
      active_.splice(active_.end(), waiting_, waiting_.begin());
      result = active_.back().get();
    }
    --nWaitingProcessors_;
  }
  (void)setFirstDelay(false);
  return result;
}

void VHostsQueue::releaseActiveHost(VHost* host) {
  // After close the lists have been emptied, so the host is neither looked up nor freed.
  if (closeFlag_.load()) {
    ConsoleLine("+++ releasing a host into a closed queue!");
    return;
  }
  queueLock_.lock();
  HostList::iterator found = findHost(active_, host);
  if (found == active_.end()) {
    ConsoleLine("+++ releasing a host that is not active");
    queueLock_.unlock();
    return;
  }
  std::unique_ptr<VHost> owned = std::move(*found);
  active_.erase(found);
  // A host with no batches left is freed here; the lock is released plainly since the waiting list
  // did not change.
  if (!owned->hasBatches()) {
    log(kLogAllInfo, owned.get(), "record disposed");
    owned.reset();
    queueLock_.unlock();
    return;
  }
  log(kLogLowLevel, owned.get(), "re-enqueue");
  enqueueHostInWaiting(std::move(owned));
  (void)setFirstDelay(false);
}

// ---- Batches -------------------------------------------------------------------------------

messageBatch* VHostsQueue::doneBatch(messageBatch* batch, VHost* host, VAddressStatus status,
                                     std::optional<std::string_view> report) {
  // Taken before unlinking so the message stays reachable while its addresses are reported.
  const std::shared_ptr<VMessage> message = batch->theMessage;
  if (!batch->addresses.empty()) {
    log(kLogLowLevel, host, "%f batch %s", message->fileID(),
        status == VAddressStatus::kFailed ? "failed" : "done");
  }
  messageBatch* next = nullptr;
  std::unique_ptr<messageBatch> owned;
  {
    std::lock_guard<VLock> guard(queueLock_);
    // Read before unlinking, which clears the batch's links.
    next = batch->next;
    owned = host->unlinkBatch(batch);
  }
  // Reported without the queue's lock: the dequeuer's lock comes before it.
  while (VAddress* address = owned->addresses.head()) {
    owned->addresses.remove(address);
    message->addressDone(address, theModule_, status, report);
  }
  return next;
}

messageBatch* VHostsQueue::delayBatch(messageBatch* batch, VHost* host, std::uint32_t seconds,
                                      std::optional<std::string_view> reply) {
  log(kLogLowLevel, host, "%f batch delayed for %d seconds", batch->theMessage->fileID(), seconds);
  std::lock_guard<VLock> guard(queueLock_);
  messageBatch* next = batch->next;
  std::unique_ptr<messageBatch> owned = host->unlinkBatch(batch);
  // Delayed from now: 300 seconds at time 1000 sorts the batch as 1300, behind batches already
  // due.
  owned->delay = clock_() + seconds;
  if (reply) {
    owned->lastReply = std::string(*reply);
  }
  (void)enqueueBatch(std::move(owned), host);
  return next;
}

void VHostsQueue::doneHostBatches(VHost* host, VAddressStatus status,
                                  std::optional<std::string_view> report) {
  messageBatch* batch = nullptr;
  {
    std::lock_guard<VLock> guard(queueLock_);
    // Only the first batch is read under the lock; each doneBatch returns the next one.
    batch = host->firstBatch();
  }
  while (batch != nullptr) {
    batch = doneBatch(batch, host, status, report);
  }
}

std::size_t VHostsQueue::resetHostDelay(std::string_view host) {
  queueLock_.lock();
  std::size_t batches = 0;
  HostList::iterator found = findHost(waiting_, host);
  if (found != waiting_.end()) {
    (*found)->setDelay(0);
    batches = (*found)->batchCount();
    reenqueueHostInWaiting(found);
  }
  (void)setFirstDelay(false);
  return batches;
}

// ---- Shutdown ------------------------------------------------------------------------------

void VHostsQueue::stop() {
  // The flag is set first so that woken threads leave instead of waiting again; condition 1 is
  // signalled until no thread is counted inside getWaitingHost.
  stopFlag_.store(true);
  for (;;) {
    queueLock_.lock();
    const std::int16_t inside = nWaitingProcessors_;
    queueLock_.unlockWithCondition(1);
    if (inside == 0) {
      break;
    }
    DelayThreadInMilliseconds(1);  // let the woken threads leave
  }
}

void VHostsQueue::close() {
  // Close needs a stopped queue with no active hosts; otherwise it only reports and returns.
  if (!stopFlag_.load()) {
    ConsoleLine("+++ queue has not been stopped");
    return;
  }
  {
    std::lock_guard<VLock> guard(queueLock_);
    if (!active_.empty()) {
      ConsoleLine("+++ stopped queue has active messages");
      return;
    }
  }
  closeFlag_.store(true);
  for (;;) {
    std::unique_ptr<VHost> host;
    {
      std::lock_guard<VLock> guard(queueLock_);
      if (waiting_.empty()) {
        break;
      }
      // The host leaves the list under the lock, and its batches are given back without it because
      // doneBatch takes the lock itself.
      host = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A host delay still in the future is handed to the module before the addresses are given
    // back.
    if (host->delay() > clock_() && theModule_ != nullptr) {
      theModule_->rememberDelay(host->delay(), host->name());
    }
    doneHostBatches(host.get(), kGivenBack, tReleasingReport);
    log(kLogAllInfo, host.get(), "record disposed on stop");
  }
}

// ---- Snapshots -----------------------------------------------------------------------------

std::uint32_t VHostsQueue::firstDelay() const {
  std::lock_guard<VLock> guard(queueLock_);
  return firstDelay_;
}

std::vector<std::string> VHostsQueue::waitingHostNames() const {
  std::lock_guard<VLock> guard(queueLock_);
  std::vector<std::string> names;
  for (const auto& host : waiting_) {
    names.push_back(host->name());
  }
  return names;
}

std::vector<std::string> VHostsQueue::activeHostNames() const {
  std::lock_guard<VLock> guard(queueLock_);
  std::vector<std::string> names;
  for (const auto& host : active_) {
    names.push_back(host->name());
  }
  return names;
}

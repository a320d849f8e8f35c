// The dequeuer: every recipient of a queued message ends here. Results are collected per
// message and handled on one thread: the envelope lines are rewritten in place, failure
// reports and receipts are generated, and the message is removed once its last address is
// done. Results of a message still being delivered wait up to "DequeuerWaitTime" seconds, so
// that one report covers several recipients.
//
// `dequeueLock` ("dequeuer") guards both report queues and every message's active addresses
// and pending record. Its condition: 1 = there may be work now, 0 = nothing before the first
// deadline, 2 = the thread has ended.

#include "queue/VMessage.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <new>
#include <thread>
#include <utility>

#include "core/VGeneralSettings.h"
#include "core/VLog.h"
#include "core/VMetrics.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "core/VUtilities_Time.h"
#include "queue/VMessage_private.h"

namespace {

constexpr std::string_view keyDequeuerLogLevel = VMessage::ruleDequeuerLogLevel.key;
constexpr std::string_view keyDequeuerWaitTime = VMessage::ruleDequeuerWaitTime.key;

using VReportQueue = std::list<std::unique_ptr<messageDone>>;

struct VDequeuerState {
  std::unique_ptr<VLock> dequeueLock;  // created and disposed of on the main thread
  VReportQueue immediateReports;       // guarded by dequeueLock
  VReportQueue delayedReports;         // guarded by dequeueLock; by firstDoneTime
  int processing = 0;                  // guarded by dequeueLock: records being processed
  std::thread dequeuerThread;          // started and joined on the main thread
  std::atomic<bool> running{false};
  std::atomic<bool> noMoreDequeuing{false};
  std::atomic<bool> stopDequeuer{false};
  std::atomic<VMessage::Clock> clock{nullptr};
  std::atomic<std::int32_t> dequeuerWaitTime{15};
  std::atomic<int> dequeuerLogLevel{5};
};

VDequeuerState& DequeuerState() {
  static VDequeuerState state;
  return state;
}

// A stored copy that owes no report may be recorded before its record reaches the dequeuer.
bool RecordsAtOnce(const VMessage& message, const VAddress& address, VAddressStatus status) {
  const addressOptions& options = address.options();
  switch (status) {
    case VAddressStatus::kDelivered:
      return !options.receiptOnDelivery && !message.receiptOnDelivered();
    case VAddressStatus::kRelayed:
      return !options.receiptOnRelay;
    case VAddressStatus::kFailed:
    case VAddressStatus::kWaiting:
    case VAddressStatus::kInactive:
      break;
  }
  return false;
}

std::unique_ptr<messageDone> TakeRecord(VReportQueue& queue) {
  std::unique_ptr<messageDone> record = std::move(queue.front());
  queue.pop_front();
  return record;
}

// The thread body, entered and left with the lock held.
void DequeueRecords(VDequeuerState& state) {
  VLock& lock = *state.dequeueLock;
  for (;;) {
    std::unique_ptr<messageDone> record;
    if (!state.immediateReports.empty()) {
      record = TakeRecord(state.immediateReports);
    } else if (!state.delayedReports.empty()) {
      const std::uint32_t deadline = state.delayedReports.front()->firstDoneTime +
                                     static_cast<std::uint32_t>(state.dequeuerWaitTime.load());
      const std::uint32_t now = DequeuerNow();
      if (deadline > now) {
        lock.unlockWithCondition(0);
        if (!lock.lockWhenCondition(1, std::chrono::seconds(deadline - now))) {
          lock.lock();
        }
        continue;
      }
      record = TakeRecord(state.delayedReports);
    } else if (state.stopDequeuer.load()) {
      return;
    } else {
      lock.unlockWithCondition(0);
      lock.lockWhenCondition(1);
      continue;
    }
    std::shared_ptr<VMessage> message = record->theMessage;
    const bool last = message->activeAddresses().empty();
    message->setDoneAddresses(nullptr);
    ++state.processing;
    lock.unlockWithCondition(1);
    try {
      ProcessMessageDone(*record);
      if (last) {
        message->remove();
      }
    } catch (const std::exception& e) {
      DequeuerLog(kLogCrashesOnly, "%f exception raised: %s", message->fileID(), e.what());
    } catch (...) {
      DequeuerLog(kLogCrashesOnly, "%f exception raised", message->fileID());
    }
    record.reset();
    message.reset();
    lock.lock();
    --state.processing;
  }
}

void Dequeuer() {
  VDequeuerState& state = DequeuerState();
  DequeuerLog(kLogAllInfo, "thread started");
  state.dequeueLock->lock();
  // Processing a record has its own handler; what else can throw (the clock) is called with
  // the lock held, so an exception that leaves DequeueRecords leaves the lock held too, and
  // the loop goes on with the next record.
  for (;;) {
    try {
      DequeueRecords(state);
      break;
    } catch (const std::exception& e) {
      DequeuerLog(kLogCrashesOnly, "exception raised: %s", e.what());
    } catch (...) {
      DequeuerLog(kLogCrashesOnly, "exception raised");
    }
  }
  DequeuerLog(kLogAllInfo, "finished");
  state.running.store(false);
  state.dequeueLock->unlockWithCondition(2);
}

}  // namespace

int DequeuerLogLevel() {
  return DequeuerState().dequeuerLogLevel.load(std::memory_order_relaxed);
}

void MarkGivenBack(VMessage& message) {
  VDequeuerState& state = DequeuerState();
  std::lock_guard<VLock> guard(*state.dequeueLock);
  message.setHasReleasedActiveAddresses(true);
}

std::uint32_t DequeuerNow() {
  const VMessage::Clock clock = DequeuerState().clock.load();
  return clock != nullptr ? clock() : GetGMTTime();
}

namespace {

void CountAddressOutcome(VAddressStatus status, std::string_view moduleName) {
  switch (status) {
    case VAddressStatus::kDelivered:
      // Only the local deliverer stores; another module reporting "delivered" (a test
      // transaction) has handed nothing on.
      if (moduleName == "LOCAL") {
        VMetrics::CountAddress(VAddressOutcome::kDeliveredLocally, moduleName);
      }
      break;
    case VAddressStatus::kRelayed:
      VMetrics::CountAddress(VAddressOutcome::kRelayed, moduleName);
      break;
    case VAddressStatus::kFailed:
      VMetrics::CountAddress(VAddressOutcome::kFailed, moduleName);
      break;
    case VAddressStatus::kWaiting:
    case VAddressStatus::kInactive:
      break;
  }
}

}  // namespace

std::string_view GetActionName(VAddressStatus status) {
  switch (status) {
    case VAddressStatus::kWaiting:
      return "delayed";
    case VAddressStatus::kDelivered:
      return "delivered";
    case VAddressStatus::kRelayed:
      return "relayed";
    case VAddressStatus::kFailed:
      return "failed";
    case VAddressStatus::kInactive:
      break;
  }
  return "";
}

std::string_view GetStatusCode(VAddressStatus status) {
  switch (status) {
    case VAddressStatus::kDelivered:
      return "2.0.0";
    case VAddressStatus::kRelayed:
      return "2.1.0";
    case VAddressStatus::kFailed:
      return "5.0.0";
    case VAddressStatus::kWaiting:
    case VAddressStatus::kInactive:
      break;
  }
  return "";
}

void VMessage::addressDone(VAddress* address, VModule* module, VAddressStatus status,
                           std::optional<std::string_view> report) {
  VDequeuerState& state = DequeuerState();
  DequeuerLog(status == VAddressStatus::kFailed ? kLogFailures : kLogMajor, "%f (%s)%s %s", fileID_,
              module != nullptr ? module->name() : "SYSTEM", address->address(),
              GetActionName(status));
  CountAddressOutcome(status, module != nullptr ? module->name() : "SYSTEM");
  if (state.noMoreDequeuing.load() || state.dequeueLock == nullptr) {
    DequeuerLog(kLogCrashesOnly, "%f dequeueing an address with stopped dequeuerer", fileID_);
    return;
  }
  // The result of a message with more recipients waits up to "DequeuerWaitTime" for the
  // others; a crash meanwhile would deliver this copy again at the next start. So a result
  // that owes no report is written into the envelope now (the address is still active, so
  // the file cannot be removed under us); the dequeuer writes the same status again later.
  if (RecordsAtOnce(*this, *address, status) && openFile()) {
    if (!updateEnvelope(*address, status, DequeuerNow())) {
      DequeuerLog(kLogCrashesOnly, "%f failed to update address at %d", fileID_,
                  address->filePosition());
    }
    closeFile();
  }
  struct addressDone record {
    address, status, std::nullopt, module
  };
  std::unique_ptr<messageDone> spare;
  try {
    if (report) {
      record.report = std::string(*report);
    }
    spare = std::make_unique<messageDone>();
  } catch (const std::bad_alloc&) {
    {
      std::lock_guard<VLock> guard(*state.dequeueLock);
      removeActiveAddress(address);
    }
    DequeuerLog(kLogCrashesOnly, "failed to create an 'addressDone' struct. Aborting");
    AbendServer();
    return;
  }
  VLock& lock = *state.dequeueLock;
  lock.lock();
  if (status == kGivenBack) {
    hasReleasedActiveAddresses_ = true;  // the file must stay for the next start
  }
  removeActiveAddress(address);
  const bool last = activeAddresses_.empty();
  messageDone* pending = doneAddresses_;
  if (pending == nullptr) {
    spare->firstDoneTime = last ? 0 : DequeuerNow();
    spare->theMessage = shared_from_this();
  } else if (last && pending->firstDoneTime != 0) {
    // The last result: the record waits no longer, it moves to the immediate queue.
    for (auto it = state.delayedReports.begin(); it != state.delayedReports.end(); ++it) {
      if (it->get() == pending) {
        spare = std::move(*it);
        state.delayedReports.erase(it);
        break;
      }
    }
    doneAddresses_ = nullptr;
  }
  messageDone* target = doneAddresses_ != nullptr ? doneAddresses_ : spare.get();
  target->addresses.push_back(std::move(record));
  bool wake = last;
  if (doneAddresses_ == nullptr) {
    VReportQueue& queue = last ? state.immediateReports : state.delayedReports;
    wake = wake || queue.empty();
    DequeuerLog(kLogLowLevel, "message placed into %s '%s' queue",
                queue.empty() ? "empty" : "filled", last ? "immediate" : "delayed");
    doneAddresses_ = target;
    queue.push_back(std::move(spare));
  } else {
    DequeuerLog(kLogLowLevel, "message is already in queue");
  }
  lock.unlockWithCondition(wake ? 1 : 0);
}

void VMessage::calcAddresses(int& nActive, int& nDone, std::string& firstActive) const {
  VDequeuerState& state = DequeuerState();
  nActive = 0;
  nDone = 0;
  firstActive.clear();
  if (state.dequeueLock == nullptr) {
    return;
  }
  std::lock_guard<VLock> guard(*state.dequeueLock);
  for (VAddress* address = activeAddresses_.head(); address != nullptr;
       address = VMessageAddressList::next(address)) {
    if (nActive++ == 0) {
      firstActive = address->address();
    }
  }
  if (doneAddresses_ != nullptr) {
    nDone = static_cast<int>(doneAddresses_->addresses.size());
  }
}

void VMessage::startDequeuer(Clock clock) {
  VDequeuerState& state = DequeuerState();
  if (state.dequeueLock != nullptr) {
    return;
  }
  // Registered here because the main settings are read right after the message layer has
  // started, and the enqueuer is only created later.
  RegisterMainSettingsKeeper({"Dequeuer", &getDequeuerSettings, &setDequeuerSettings});
  RegisterMainSettingsKeeper({"Enqueuer", &getEnqueuerSettings, &setEnqueuerSettings});
  state.clock.store(clock);
  state.dequeueLock = std::make_unique<VLock>("dequeuer");
  state.noMoreDequeuing.store(false);
  state.stopDequeuer.store(false);
  state.running.store(true);
  state.dequeuerThread = std::thread(Dequeuer);
}

void VMessage::closeDequeuer() {
  VDequeuerState& state = DequeuerState();
  if (state.dequeueLock == nullptr) {
    return;
  }
  VLock& lock = *state.dequeueLock;
  lock.lock();
  state.noMoreDequeuing.store(true);
  // Whatever waits for its deadline is processed now.
  state.immediateReports.splice(state.immediateReports.end(), state.delayedReports);
  state.stopDequeuer.store(true);
  if (state.running.load()) {
    lock.unlockWithCondition(1);
    lock.lockWhenCondition(2);
  }
  if (!state.delayedReports.empty()) {
    ConsoleLine("+++ delayedReports queue is not empty on quit");
  }
  if (!state.immediateReports.empty()) {
    ConsoleLine("+++ immediateReports queue is not empty on quit");
  }
  for (VReportQueue* queue : {&state.immediateReports, &state.delayedReports}) {
    for (std::unique_ptr<messageDone>& record : *queue) {
      record->theMessage->setDoneAddresses(nullptr);
    }
    queue->clear();
  }
  lock.unlockWithCondition(0);
  if (state.dequeuerThread.joinable()) {
    state.dequeuerThread.join();
  }
  state.dequeueLock.reset();
}

bool VMessage::waitForDequeuerIdle(int maxMilliseconds) {
  VDequeuerState& state = DequeuerState();
  constexpr int kStep = 5;
  for (int waited = 0; waited <= maxMilliseconds; waited += kStep) {
    {
      std::lock_guard<VLock> guard(*state.dequeueLock);
      const bool delayedWaits = state.delayedReports.empty() ||
                                state.delayedReports.front()->firstDoneTime +
                                        static_cast<std::uint32_t>(state.dequeuerWaitTime.load()) >
                                    DequeuerNow();
      if (state.immediateReports.empty() && state.processing == 0 && delayedWaits) {
        return true;
      }
    }
    DelayThreadInMilliseconds(kStep);
  }
  return false;
}

void VMessage::getDequeuerSettings(VSettings& settings) {
  VDequeuerState& state = DequeuerState();
  settings.addInt(state.dequeuerLogLevel.load(), keyDequeuerLogLevel);
  settings.addInt(state.dequeuerWaitTime.load(), keyDequeuerWaitTime);
}

bool VMessage::setDequeuerSettings(const VSettings& settings) {
  VDequeuerState& state = DequeuerState();
  std::int32_t level = state.dequeuerLogLevel.load();
  std::int32_t waitTime = state.dequeuerWaitTime.load();
  if (!settings.getInt(level, ruleDequeuerLogLevel) ||
      !settings.getInt(waitTime, ruleDequeuerWaitTime)) {
    return false;
  }
  state.dequeuerLogLevel.store(level);
  state.dequeuerWaitTime.store(waitTime);
  return true;
}

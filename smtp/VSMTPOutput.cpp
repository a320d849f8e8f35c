// The delivery channels' life: start and close, the sender and wakener threads, queueing,
// and the body of one channel.

#include "smtp/VSMTPOutput.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "queue/VMessage.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPOutput_private.h"

namespace {

// runningState is null while delivery is stopped. OutputState copies it under stateLock, so each
// caller holds its own reference and can keep using the state after close() has reset it.
std::mutex stateLock;  // guards `runningState` itself, a leaf
std::shared_ptr<VSMTPOutputState> runningState;

// kChannelWaitStep is the pause before the sender loop is restarted after an exception.
constexpr auto kChannelWaitStep = std::chrono::milliseconds(2000);
constexpr std::int32_t kWakenerStepMax = 30;  // seconds
constexpr std::int32_t kWakenerStepsPerInterval = 3;
// kLogNameMax caps the host name that a channel keeps for its log and reports.
constexpr std::size_t kLogNameMax = 63;

// FillReport fills these patterns: ^2 becomes the host, ^5 the relay and ^1 a line break, while ^0
// is left for the dequeuer.
constexpr std::string_view tRelayedReport = "message relayed to '^0'^1 via '^2' relay '^5'";
constexpr std::string_view tTestDeliveryReport =
    "message was virtually delivered to '^0'^1 via '^2' relay '^5'";

void SenderThread(std::shared_ptr<VSMTPOutputState> state);
void WakenerThread(std::shared_ptr<VSMTPOutputState> state);

}  // namespace

// This function-local static is built on first use, and every channel and thread reads the same
// settings through it.
VSMTPOutputSettings& OutputSettings() {
  static VSMTPOutputSettings settings;
  return settings;
}

// visit is not called when delivery is stopped or no queue exists.
void VSMTPOutput::withHostsQueue(const std::function<void(VHostsQueue&)>& visit) {
  // The state stays alive while it is held here, even if close() runs meanwhile.
  if (const std::shared_ptr<VSMTPOutputState> state = OutputState(); state && state->theQueue) {
    visit(*state->theQueue);
  }
}

std::shared_ptr<VSMTPOutputState> OutputState() {
  std::lock_guard<std::mutex> guard(stateLock);
  return runningState;
}

// 'O' is only the starting symbol; processOutput switches a wakeup channel to 'W'.
VSMTPOutput::VSMTPOutput(VSMTP& module) : smtp_(module) {
  logSymbol_ = 'O';
}

VSMTPOutput::~VSMTPOutput() = default;

void VSMTPOutput::setBufferSizes() {
  readBufferSize_ = kDefaultReadBufferSize;
  respBufferSize_ = kDefaultRespBufferSize;
}

// ---- Start and close -----------------------------------------------------------------------

bool VSMTPOutput::start(VSMTP& module) {
  // start() does nothing and returns true while delivery is already running.
  if (isRunning()) {
    return true;
  }
  auto state = std::make_shared<VSMTPOutputState>();
  state->smtpModule = &module;
  OpenMTASTSCache(module);
  try {
    state->theQueue = std::make_unique<VHostsQueue>(&module);
    VSMTP* smtp = &module;
    state->outChannels = std::make_unique<VStreamDispatch>(
        &module,
        [smtp]() -> std::unique_ptr<VStream> { return std::make_unique<VSMTPOutput>(*smtp); });
    // The configured channel count is narrowed to the dispatcher's 16-bit maximum.
    state->outChannels->setMaxStreams(
        static_cast<std::uint16_t>(OutputSettings().maxOutputChannels.load()));
    {
      std::lock_guard<std::mutex> guard(stateLock);
      // The state is published before the threads start. Channels and close() find it only through
      // OutputState, so close() in the catch below can stop whatever was already begun. If a
      // constructor throws before this point, close() finds no state and does nothing.
      runningState = state;
    }
    state->senderThread = std::thread(SenderThread, state);
    state->wakenerThread = std::thread(WakenerThread, state);
  } catch (const std::exception& error) {
    module.log(kLogCrashesOnly, "delivery channels could not start: %s", error.what());
    close();
    return false;
  }
  return true;
}

bool VSMTPOutput::isRunning() {
  return OutputState() != nullptr;
}

// The order of close() matters. The stop flag and the queue stop come first, so that
// getWaitingHost returns null and the sender loop ends. The channels are closed next, then the
// wakener is signalled, and both threads are joined. Only after the queue is closed is
// runningState dropped.
void VSMTPOutput::close() {
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  if (!state) {
    return;
  }
  // The state stays reachable until the channels have ended: a channel aborted now still
  // gives its batch and its host back through it.
  state->stopFlag = true;
  state->theQueue->stop();
  state->outChannels->close();
  {
    std::lock_guard<std::mutex> guard(state->wakenerMutex);
    // The flag is set under wakenerMutex, so the wakener cannot check its predicate and then miss
    // the notification before it waits.
    state->wakenerStopRequested = true;
  }
  state->wakenerStop.notify_all();
  if (state->wakenerThread.joinable()) {
    state->wakenerThread.join();
  }
  if (state->senderThread.joinable()) {
    state->smtpModule->log(kLogLowLevel, "waiting for the sender to complete host processing");
    state->senderThread.join();
  }
  state->theQueue->close();
  {
    std::lock_guard<std::mutex> guard(stateLock);
    runningState.reset();
  }
  std::lock_guard<VLock> guard(state->channelsLock);
  if (!state->outputHosts.empty()) {
    ConsoleLine("+++ SMTPOUT outputHosts not empty");
  }
}

// ---- Queueing ------------------------------------------------------------------------------

void VSMTPOutput::enqueue(const std::shared_ptr<VMessage>& message, std::string_view host,
                          VAddress* head, VAddress* tail) {
  // Without a message or an address list, nothing happens.
  if (!message || head == nullptr) {
    return;
  }
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  // When delivery is stopped or stopping, the batch is not queued. Every address is handed back to
  // the message as kGivenBack.
  if (!state || state->stopFlag.load()) {
    LogLine(VSMTP::tModuleName, nullptr, kLogCrashesOnly, "%f enqueueing into closed queue",
            message->fileID());
    VBatchAddressList batch;
    batch.adopt(head, tail);
    while (VAddress* address = batch.head()) {
      batch.remove(address);
      message->addressDone(address, nullptr, kGivenBack, std::nullopt);
    }
    return;
  }
  state->theQueue->enqueueMessageToHost(host, MakeMessageBatch(message, head, tail));
}

int VSMTPOutput::wakeupDomain(std::string_view domain) {
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  if (!state) {
    return 0;
  }
  // The name is lower-cased, so names differing only in case share one throttle entry.
  std::string key(domain);
  ToLowerCase(key);
  {
    // A stranger repeating ETRN must not make us hammer a remote host.
    std::lock_guard<std::mutex> guard(state->etrnLock);
    const std::uint32_t now = state->now();
    auto last = state->lastDomainWakeup.find(key);
    // A repeat wakeup of the same domain within kWakeupPerDomainInterval returns 0 and touches
    // neither the map nor the queue.
    if (last != state->lastDomainWakeup.end() && now - last->second < kWakeupPerDomainInterval) {
      return 0;
    }
    // Pruning runs only once the map holds kWakeupMemoryMax names. It drops the entries whose
    // interval has passed and keeps the recent ones.
    if (state->lastDomainWakeup.size() >= kWakeupMemoryMax) {
      // Strangers choose the names: forget those whose minute has passed.
      std::erase_if(state->lastDomainWakeup, [now](const auto& entry) {
        return now - entry.second >= kWakeupPerDomainInterval;
      });
    }
    state->lastDomainWakeup[key] = now;
  }
  state->smtpModule->log(kLogLowLevel, "waking up %s", key);
  // The result is the count that resetHostDelay reports for the domain.
  return static_cast<int>(state->theQueue->resetHostDelay(key));
}

std::vector<std::string> VSMTPOutput::waitingHostNames() {
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  return state ? state->theQueue->waitingHostNames() : std::vector<std::string>{};
}

// ---- Threads -------------------------------------------------------------------------------

namespace {

// Starts the first channel of a host taken from the queue; gives the host back when the
// dispatcher refuses.
void StartNewHost(VSMTPOutputState& state, VHost* host) {
  auto record = std::make_shared<outputHost>();
  record->host = host;
  record->name = host->name();
  state.smtpModule->log(kLogLowLevel, "sending to %s", host->name());
  bool started = false;
  {
    std::lock_guard<VLock> guard(state.channelsLock);
    // The record is listed and counted before putOutputJob, under channelsLock. A channel that
    // begins at once therefore finds its host counted. On refusal the record is removed again, and
    // the host is released outside the lock.
    state.outputHosts.push_back(record);
    record->nChannels = 1;
    started = state.outChannels->putOutputJob(record);
    if (!started) {
      state.outputHosts.remove(record);
    }
  }
  if (!started) {
    state.theQueue->releaseActiveHost(host);
  }
}

// While no channel is free, the sender polls every 100 ms. The stop flag is checked again after a
// host is taken, so a host taken while close() runs goes back to the queue.
void SenderLoop(VSMTPOutputState& state) {
  while (!state.stopFlag.load()) {
    if (!state.outChannels->canAssignStream()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    VHost* host = state.theQueue->getWaitingHost();
    if (host == nullptr) {
      break;  // the queue is stopping
    }
    if (state.stopFlag.load()) {
      state.theQueue->releaseActiveHost(host);
      break;
    }
    StartNewHost(state, host);
  }
}

// The sender ends when SenderLoop returns normally. After an exception it pauses kChannelWaitStep
// and runs SenderLoop again, unless the stop flag is set.
void SenderThread(std::shared_ptr<VSMTPOutputState> state) {
  state->smtpModule->log(kLogAllInfo, "sender started");
  while (!state->stopFlag.load()) {
    try {
      SenderLoop(*state);
      break;
    } catch (const std::exception& error) {
      // The host in hand stays active until the server stops; the others go on.
      state->smtpModule->log(kLogCrashesOnly, "sender: exception raised: %s", error.what());
      std::this_thread::sleep_for(kChannelWaitStep);
    }
  }
  state->smtpModule->log(kLogAllInfo, "sender finished");
}

// Only one wakeup runs at a time. wakeupRunning is set here and cleared either when putOutputJob
// refuses or in cleanup() when the wakeup channel ends.
void StartWakeup(VSMTPOutputState& state) {
  VSMTP& module = *state.smtpModule;
  if (!state.outChannels->canAssignStream()) {
    module.log(kLogProblems, "cannot wakeup the backup server: all output channels are busy");
    return;
  }
  std::lock_guard<VLock> guard(state.channelsLock);
  if (state.wakeupRunning) {
    module.log(kLogProblems, "cannot wakeup the backup server: previous wakeup still in progress");
    return;
  }
  auto record = std::make_shared<outputHost>();
  record->isWakeup = true;
  record->name = OutputSettings().backupServerName();
  record->nChannels = 1;
  module.log(kLogLowLevel, "Starting the back-up server queue");
  state.wakeupRunning = true;
  if (!state.outChannels->putOutputJob(record)) {
    state.wakeupRunning = false;
    module.log(kLogProblems, "failed to create a wakening stream");
  }
}

// How long the wakener sleeps between looks: 30 seconds, or a third of a shorter interval,
// so that a 15-second interval is kept to the second instead of stretched to 30.
std::chrono::seconds WakenerStep() {
  // For example, an interval of 15 gives 5 seconds, 120 gives 40 clamped to 30, and 0 or 2 gives 0
  // clamped to 1.
  const std::int32_t interval = OutputSettings().wakeupInterval.load();
  return std::chrono::seconds(
      std::clamp(interval / kWakenerStepsPerInterval, std::int32_t{1}, kWakenerStepMax));
}

// wait_for returns true only once stop is requested, which ends the loop; a timeout returns false
// and the settings are checked. The mutex is released around StartWakeup so that close() can set
// the flag meanwhile. lastAttempt is updated even after a refused wakeup, so the next try waits a
// full interval.
void WakenerThread(std::shared_ptr<VSMTPOutputState> state) {
  state->smtpModule->log(kLogAllInfo, "wakener started");
  std::uint32_t lastAttempt = state->now();
  std::unique_lock<std::mutex> lock(state->wakenerMutex);
  while (!state->wakenerStop.wait_for(lock, WakenerStep(),
                                      [&state] { return state->wakenerStopRequested; })) {
    const VSMTPOutputSettings& settings = OutputSettings();
    const std::uint32_t now = state->now();
    if (!settings.sendWakeups.load() || settings.backupServerName().empty() ||
        now - lastAttempt < static_cast<std::uint32_t>(settings.wakeupInterval.load())) {
      continue;
    }
    lock.unlock();
    try {
      StartWakeup(*state);
    } catch (const std::exception& error) {
      state->smtpModule->log(kLogCrashesOnly, "wakener: exception raised: %s", error.what());
    }
    lastAttempt = now;
    lock.lock();
  }
  state->smtpModule->log(kLogAllInfo, "wakener finished");
}

}  // namespace

// ---- One channel ---------------------------------------------------------------------------

void VSMTPOutput::processOutput(const std::shared_ptr<void>& parm) {
  // The channel first joins its host's channel list; the first channel of a host opens the mail
  // connection itself. A later channel reuses the relay the first one found. If that channel
  // fails, it only records lastChannelFailureTime and leaves without judging the host.
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  theHost_ = std::static_pointer_cast<outputHost>(parm);
  if (!state || !theHost_) {
    return;
  }
  bool firstChannel = false;
  {
    std::lock_guard<VLock> guard(state->channelsLock);
    firstChannel = theHost_->channels.empty();
    theHost_->channels.push_back(this);
  }
  isWakeupChannel_ = theHost_->isWakeup;
  logSymbol_ = isWakeupChannel_ ? 'W' : 'O';
  makeLogTag();
  remoteHostName_ = theHost_->name.substr(0, kLogNameMax);
  relayPolicy_ = VRelayTLSPolicy{};
  lookUpDomainPolicy();
  delayed_.reset();
  theBatch_ = nullptr;

  std::optional<VSMTPError> error;
  if (firstChannel) {
    error = openMailConnection();
  } else {
    // A parallel channel uses the relay the first one found; failing, it leaves quietly.
    std::string relayName = theHost_->name;
    {
      std::lock_guard<VLock> guard(state->channelsLock);
      if (theHost_->relay) {
        relayName = theHost_->relay->name;
      }
    }
    chooseRelayPolicy(relayName);
    // Here a true result from chooseDANEPolicy or tryConnect counts as failure, and so does a
    // relay the policy forbids.
    if (!relayAllowedByPolicy(relayName) || chooseDANEPolicy(relayName) || tryConnect()) {
      std::lock_guard<VLock> guard(state->channelsLock);
      theHost_->lastChannelFailureTime = state->now();
      return;
    }
  }
  if (!error && !sendHello()) {
    error = brokenConnection();
  }
  // A wakeup channel takes no batches: it asks the remote side to start its queues, then quits.
  if (!error && isWakeupChannel_) {
    error = startRemoteQueues();
    if (!error) {
      (void)sendQuit();
    }
    return;
  }
  bool first = true;
  // Batches after the first are preceded by RSET. A broken connection ends the loop and the batch
  // stays in hand, to be given back below. Any other outcome, success or error, goes to
  // finishBatch.
  while (!error && !abortRequested() && getNextBatch()) {
    if (!first && !sendReset()) {
      error = VSMTPError{"cannot deliver to ^0: connection is broken", false, true};
      break;
    }
    first = false;
    std::optional<VSMTPError> outcome = sendBatch();
    if (outcome && outcome->broken) {
      error = std::move(outcome);
      break;
    }
    finishBatch(outcome);
  }
  if (!error && !abortRequested()) {
    (void)sendQuit();
  }
  // giveBackBatch clears busy on a batch still held, such as one interrupted by a broken
  // connection, so another channel can take it.
  giveBackBatch();
  if (error && !isWakeupChannel_) {
    failHost(*error);
  }
}

bool VSMTPOutput::getNextBatch() {
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  if (!state) {
    return false;
  }
  // The locks are taken in the order channelsLock, then queueLock. The first due batch that no
  // other channel has marked busy is claimed.
  std::lock_guard<VLock> channels(state->channelsLock);
  std::lock_guard<VLock> queue(state->theQueue->queueLock());
  const std::uint32_t now = state->now();
  for (messageBatch* batch = theHost_->host->firstBatch(); batch != nullptr; batch = batch->next) {
    if (batch->delay > now) {
      break;  // batches are kept by delay: none after this one is due
    }
    if (!batch->busy) {
      batch->busy = true;
      theBatch_ = batch;
      theHost_->lastBatchTaken = now;
      return true;
    }
  }
  return false;
}

void VSMTPOutput::giveBackBatch() {
  if (theBatch_ == nullptr) {
    return;
  }
  if (std::shared_ptr<VSMTPOutputState> state = OutputState()) {
    std::lock_guard<VLock> guard(state->channelsLock);
    theBatch_->busy = false;
  }
  theBatch_ = nullptr;
}

// A success is recorded as delivered for a test delivery and as relayed otherwise. An error is
// retried only when it is not fatal and now+retryDelay is no later than
// createDate+maxAttemptsTime. For example, created at 1000, maxAttemptsTime 3600, delay 600: at
// 3900, 4500 ≤ 4600 and the batch waits; at 4100, 4700 > 4600 and it fails. The sums use 64 bits
// so they do not wrap.
void VSMTPOutput::finishBatch(const std::optional<VSMTPError>& error) {
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  if (!state || theBatch_ == nullptr) {
    return;
  }
  VHostsQueue& queue = *state->theQueue;
  messageBatch* batch = theBatch_;
  const VMessage& message = *batch->theMessage;
  if (!error) {
    const bool test = message.testDelivery();
    const std::string report = reportFor(test ? tTestDeliveryReport : tRelayedReport);
    theBatch_ = nullptr;
    (void)queue.doneBatch(batch, theHost_->host,
                          test ? VAddressStatus::kDelivered : VAddressStatus::kRelayed, report);
    return;
  }
  const std::uint32_t retryDelay =
      static_cast<std::uint32_t>(OutputSettings().delayFailedFrom.load());
  const std::uint64_t deadline =
      static_cast<std::uint64_t>(message.createDate()) +
      static_cast<std::uint32_t>(OutputSettings().maxAttemptsTime.load());
  theBatch_ = nullptr;
  if (!error->fatal && static_cast<std::uint64_t>(state->now()) + retryDelay <= deadline) {
    {
      std::lock_guard<VLock> guard(state->channelsLock);
      // busy is cleared before delayBatch, so the delayed batch can be taken again once it is due.
      batch->busy = false;
    }
    (void)queue.delayBatch(batch, theHost_->host, retryDelay, error->report);
    return;
  }
  (void)queue.doneBatch(batch, theHost_->host, VAddressStatus::kFailed, error->report);
}

// Only the host's last channel judges the host. Each batch whose deadline comes before the next
// retry time fails, as does every batch when the error is fatal. The rest keep the error as
// lastReply, and the host waits until retryTime, clamped to fit the 32-bit delay.
void VSMTPOutput::failHost(const VSMTPError& error) {
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  if (!state) {
    return;
  }
  const std::uint32_t now = state->now();
  bool onlyChannel = false;
  {
    std::lock_guard<VLock> guard(state->channelsLock);
    theHost_->lastChannelFailureTime = now;
    onlyChannel = theHost_->nChannels == 1;
  }
  if (!onlyChannel) {
    return;  // the others go on; the host is judged when the last one ends
  }
  const std::uint64_t retryTime =
      static_cast<std::uint64_t>(now) +
      static_cast<std::uint32_t>(OutputSettings().delayFailedTime.load());
  const std::uint32_t attempts =
      static_cast<std::uint32_t>(OutputSettings().maxAttemptsTime.load());
  VHostsQueue& queue = *state->theQueue;
  VHost* host = theHost_->host;
  messageBatch* batch = nullptr;
  {
    std::lock_guard<VLock> guard(queue.queueLock());
    batch = host->firstBatch();
  }
  while (batch != nullptr) {
    const std::uint64_t deadline =
        static_cast<std::uint64_t>(batch->theMessage->createDate()) + attempts;
    if (error.fatal || deadline < retryTime) {
      // doneBatch returns the batch that follows, which is how the loop moves on past a removed
      // one.
      batch = queue.doneBatch(batch, host, VAddressStatus::kFailed, error.report);
    } else {
      std::lock_guard<VLock> guard(queue.queueLock());
      batch->lastReply = error.report;
      batch = batch->next;
    }
  }
  host->setDelay(static_cast<std::uint32_t>(std::min<std::uint64_t>(retryTime, 0xFFFFFFFEu)));
}

// cleanup() gives back a held batch and returns the delayed addresses to their message as still
// waiting. It then removes this channel from its host. Only the last channel clears wakeupRunning
// or removes the host from outputHosts and releases it to the queue.
void VSMTPOutput::cleanup() {
  giveBackBatch();
  if (delayed_) {
    // Refused for now and not yet queued again: back to the dequeuer, still waiting.
    while (VAddress* address = delayed_->addresses.head()) {
      delayed_->addresses.remove(address);
      delayed_->theMessage->addressDone(address, &smtp_, kGivenBack, std::nullopt);
    }
    delayed_.reset();
  }
  std::shared_ptr<outputHost> host = std::move(theHost_);
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  if (!host || !state) {
    return;
  }
  VHost* release = nullptr;
  {
    std::lock_guard<VLock> guard(state->channelsLock);
    auto& channels = host->channels;
    channels.erase(std::remove(channels.begin(), channels.end(), this), channels.end());
    // Any other channel still on the host keeps the host active, so this channel leaves it alone.
    if (--host->nChannels > 0) {
      return;
    }
    if (host->isWakeup) {
      state->wakeupRunning = false;
      return;
    }
    state->outputHosts.remove(host);
    release = host->host;
  }
  if (release != nullptr) {
    state->theQueue->releaseActiveHost(release);
  }
}

// A wakeup channel has no single host, so reports name it "*".
std::string VSMTPOutput::hostNameForReports() const {
  return isWakeupChannel_ ? std::string("*") : theHost_->name;
}

// Each ^ followed by 1 to 5 is replaced as the switch shows, while ^0 and any other letter stay as
// written. A lone ^ at the end is copied. For example, "to '^0' via '^2'" with host "mx.test"
// gives "to '^0' via 'mx.test'".
std::string VSMTPOutput::FillReport(std::string_view pattern, std::string_view host,
                                    std::string_view reply, std::string_view text,
                                    std::string_view relay) {
  std::string report;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '^' || i + 1 == pattern.size()) {
      report.push_back(pattern[i]);
      continue;
    }
    switch (pattern[++i]) {
      case '1':
        report += "\r\n";
        break;
      case '2':
        report += host;
        break;
      case '3':
        report += reply;
        break;
      case '4':
        report += text;
        break;
      case '5':
        report += relay;
        break;
      default:  // ^0 and anything else stay for the dequeuer
        report.push_back('^');
        report.push_back(pattern[i]);
        break;
    }
  }
  return report;
}

// What a channel does with the host queue while it sends: parallel channels for a busy host,
// the relay permission of a batch, and addresses refused one by one.

#include "smtp/VSMTPOutput.h"

#include <algorithm>
#include <mutex>

#include "auth/VIPLists.h"
#include "queue/VMessage.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPOutput_private.h"

namespace {

constexpr std::string_view tRefuseToRelayReport = "we refuse to relay to ^0";
constexpr std::string_view tAddressRejectedReport = "address ^0 rejected:^1 host ^2 says:^1 ^3";

}  // namespace

void VSMTPOutput::tryToCreateParallelChannel() {
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  if (!state || isWakeupChannel_ || !theHost_) {
    return;
  }
  const VSMTPOutputSettings& settings = OutputSettings();
  std::lock_guard<VLock> channels(state->channelsLock);
  const std::uint32_t now = state->now();
  outputHost& host = *theHost_;
  if (host.nChannels >= settings.channelsPerHost.load() ||
      host.lastChannelFailureTime + kParallelAfterFailure >= now) {
    return;
  }
  // A parallel channel is for a batch that has waited "StartParallel" seconds since it could
  // first be sent (its message arrived or its delay ran out) while the channels were busy.
  // The time the last batch was taken says nothing about that: under steady load a batch is
  // taken every moment, and a parallel channel would never start.
  const auto startParallel = static_cast<std::uint32_t>(settings.startParallel.load());
  bool waitedLongEnough = false;
  {
    std::lock_guard<VLock> queue(state->theQueue->queueLock());
    for (messageBatch* batch = host.host->firstBatch(); batch != nullptr && batch->delay < now;
         batch = batch->next) {
      const std::uint32_t dueSince = std::max(batch->delay, batch->theMessage->createDate());
      if (!batch->busy && dueSince + startParallel < now) {
        waitedLongEnough = true;
        break;
      }
    }
  }
  if (!waitedLongEnough) {
    return;
  }
  if (!state->outChannels->canAssignStream()) {
    return;
  }
  log(kLogLowLevel, "starting parallel channel for %s", host.name);
  ++host.nChannels;
  if (!state->outChannels->putOutputJob(theHost_)) {
    --host.nChannels;
  }
}

bool VSMTPOutput::checkIfCanRelay() {
  const VMessage& message = *theBatch_->theMessage;
  if (VIPLists::isTrustedAddress(remoteAddress_) || message.isTrusted() ||
      smtp_.canRelayStrangers()) {
    return true;
  }
  // Addresses our own routing rules produced are ours to deliver; the others were given by a
  // stranger and may not leave through us.
  VAddress* address = theBatch_->addresses.head();
  while (address != nullptr) {
    VAddress* next = VBatchAddressList::next(address);
    if (!address->rerouted()) {
      failAddress(address, tRefuseToRelayReport);
    }
    address = next;
  }
  return !theBatch_->addresses.empty();
}

void VSMTPOutput::failAddress(VAddress* address, std::string_view report) {
  theBatch_->addresses.remove(address);
  theBatch_->theMessage->addressDone(address, &smtp_, VAddressStatus::kFailed, report);
}

void VSMTPOutput::delayOrRejectAddress(VAddress* address) {
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  const VSMTPOutputSettings& settings = OutputSettings();
  const std::uint32_t delay = static_cast<std::uint32_t>(settings.delayFailedRecipient.load());
  const VMessage& message = *theBatch_->theMessage;
  const std::uint64_t deadline = static_cast<std::uint64_t>(message.createDate()) +
                                 static_cast<std::uint32_t>(settings.maxAttemptsTime.load());
  const std::uint32_t now = state ? state->now() : 0;
  if (state && respCode_ / 100 == 4 && static_cast<std::uint64_t>(now) + delay <= deadline) {
    theBatch_->addresses.remove(address);
    if (!delayed_) {
      delayed_ = std::make_unique<messageBatch>();
      delayed_->theMessage = theBatch_->theMessage;
      delayed_->delay = now + delay;
    }
    delayed_->addresses.append(address);
    // Not yet queued, so no other thread sees it: the queue pages show this reply.
    delayed_->lastReply = reportFor(tAddressRejectedReport);
    return;
  }
  failAddress(address, reportFor(tAddressRejectedReport));
}

void VSMTPOutput::reenqueueDelayedAddresses() {
  if (!delayed_) {
    return;
  }
  std::shared_ptr<VSMTPOutputState> state = OutputState();
  if (!state) {
    return;  // delayed_ is released by cleanup, which gives its addresses back
  }
  log(kLogProblems, "%f reenqueueing addresses with temporary failure",
      delayed_->theMessage->fileID());
  std::lock_guard<VLock> guard(state->theQueue->queueLock());
  (void)state->theQueue->enqueueBatch(std::move(delayed_), theHost_->host);
}

// What the queue pages do to a queued message: show where each recipient stands, delete the
// message without reports, and make its hosts due at once. Every host queue is looked into
// under its own lock; the message is held by a reference meanwhile.

#include "queue/VMessage.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/VModule.h"
#include "queue/VHostsQueue.h"
#include "queue/VMessage_private.h"

namespace {

constexpr std::size_t kEnvelopeReadMax = 1024 * 1024;  // bytes of envelope shown at most
constexpr char tNoSuchMessage[] = "no such message in the queue";
constexpr char tBeingDelivered[] = "the message is being delivered; try again in a moment";
constexpr char tNothingWaiting[] = "no address of the message waits in a host queue";

// Calls `visit` with every delivery module's host queue.
void ForEachHostsQueue(const std::function<void(VHostsQueue&)>& visit) {
  for (VModule* module : VModule::Modules()) {
    module->withHostsQueue(visit);
  }
}

// The envelope part of the queue file: the bytes before the message text.
std::string ReadEnvelope(VMessage& message) {
  std::string bytes(std::min<std::uint64_t>(message.messageOffset(), kEnvelopeReadMax), '\0');
  std::size_t got = 0;
  if (bytes.empty() || !message.openFile()) {
    return {};
  }
  const bool read = message.readFile(0, bytes.data(), bytes.size(), &got);
  message.closeFile();
  bytes.resize(read ? got : 0);
  return bytes;
}

}  // namespace

std::vector<VMessage::AddressState> VMessage::addressStates() {
  std::map<std::uint64_t, const VHostsQueue::BatchInfo*> waitingAt;
  std::vector<VHostsQueue::BatchInfo> batches;
  ForEachHostsQueue([&](VHostsQueue& queue) {
    std::vector<VHostsQueue::BatchInfo> found = queue.batchesOfMessage(*this);
    std::move(found.begin(), found.end(), std::back_inserter(batches));
  });
  for (const VHostsQueue::BatchInfo& batch : batches) {
    for (const std::uint64_t position : batch.addressPositions) {
      waitingAt[position] = &batch;
    }
  }
  std::vector<AddressState> states;
  const std::string envelope = ReadEnvelope(*this);
  std::size_t start = 0;
  while (start < envelope.size()) {
    const std::size_t end = envelope.find("\r\n", start);
    if (end == std::string::npos) {
      break;
    }
    const std::string_view line = std::string_view(envelope).substr(start, end - start);
    const std::size_t position = start;
    start = end + 2;
    if (line.empty() || line.front() != 'R') {
      continue;
    }
    const std::optional<VEnvelopeLine> parsed = ReadTextEnvelope(line);
    if (!parsed) {
      continue;
    }
    AddressState state;
    state.address = parsed->address;
    state.status = parsed->status;
    if (const auto found = waitingAt.find(position); found != waitingAt.end()) {
      state.host = found->second->host;
      state.delivering = found->second->active;
      state.nextAttempt = found->second->nextAttempt;
      state.lastReply = found->second->lastReply;
      state.tlsPolicy = found->second->tlsPolicy;
    }
    states.push_back(std::move(state));
  }
  return states;
}

VStatus VMessage::DeleteFromQueue(std::uint32_t fileID, std::string_view who) {
  const std::shared_ptr<VMessage> message = messageByID(fileID);
  if (!message) {
    return VStatus::Error(tNoSuchMessage);
  }
  if (std::unique_ptr<VTempRoutes> held = message->takeHeldRoutes()) {
    // Set first, so the dequeuer never reports one of them.
    message->deletedByAdministrator_.store(true);
    for (tempRoute& route : held->routes) {
      for (tempBatch& batch : route.batches) {
        message->enqueueFailedAddresses(tDeletedReport, batch.addresses);
      }
    }
    DequeuerLog(kLogMajor, "%f held message deleted by '%s' without reports", fileID, who);
    return VStatus::OK();
  }
  bool delivering = false;
  bool waiting = false;
  ForEachHostsQueue([&](VHostsQueue& queue) {
    delivering = delivering || queue.isDelivering(*message);
    waiting = waiting || !queue.batchesOfMessage(*message).empty();
  });
  if (delivering) {
    DequeuerLog(kLogProblems, "%f not deleted for '%s': being delivered", fileID, who);
    return VStatus::Error(tBeingDelivered);
  }
  // Results already made (a failure waiting for its report, say) keep their reports.
  if (!waiting) {
    return VStatus::Error(tNothingWaiting);
  }
  // Set before the first address is finished, so the dequeuer never reports one of them.
  message->deletedByAdministrator_.store(true);
  std::size_t deleted = 0;
  ForEachHostsQueue([&](VHostsQueue& queue) {
    std::vector<std::unique_ptr<messageBatch>> taken;
    if (!queue.takeMessageBatches(*message, taken)) {
      delivering = true;  // a delivery began since the check: it finishes on its own
    }
    for (const std::unique_ptr<messageBatch>& batch : taken) {
      while (VAddress* address = batch->addresses.head()) {
        batch->addresses.remove(address);
        message->addressDone(address, queue.theModule(), VAddressStatus::kFailed, tDeletedReport);
        ++deleted;
      }
    }
  });
  DequeuerLog(kLogMajor, "%f deleted by '%s' without reports: %d address(es)", fileID, who,
              static_cast<std::int32_t>(deleted));
  if (delivering) {
    return VStatus::Error(tBeingDelivered);
  }
  return deleted != 0 ? VStatus::OK() : VStatus::Error(tNothingWaiting);
}

VStatus VMessage::RetryNow(std::uint32_t fileID, std::string_view who) {
  const std::shared_ptr<VMessage> message = messageByID(fileID);
  if (!message) {
    return VStatus::Error(tNoSuchMessage);
  }
  if (std::unique_ptr<VTempRoutes> held = message->takeHeldRoutes()) {
    DequeuerLog(kLogMajor, "%f released from hold by '%s'", fileID, who);
    message->enqueueTempRoutes(*held);
    return VStatus::OK();
  }
  std::size_t hosts = 0;
  ForEachHostsQueue([&](VHostsQueue& queue) { hosts += queue.retryMessageNow(*message); });
  DequeuerLog(kLogMajor, "%f retry requested by '%s': %d host(s)", fileID, who,
              static_cast<std::int32_t>(hosts));
  return hosts != 0 ? VStatus::OK() : VStatus::Error(tNothingWaiting);
}

#include "net/VStreamDispatch.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "core/VModule.h"
#include "core/VServer.h"
#include "net/VStream.h"

VStreamDispatch::VStreamDispatch(VModule* module, VStreamFactory factory)
    : module_(module), factory_(std::move(factory)) {
  busyStreams_.reserve(100);
}

VStreamDispatch::~VStreamDispatch() {
  close();
}

bool VStreamDispatch::putJobSocket(VSocket&& socket, const VIPAddress& remoteAddress) {
  return admitConnection(std::move(socket), remoteAddress, 0) == VAdmission::kAdmitted;
}

VAdmission VStreamDispatch::admitConnection(VSocket&& socket, const VIPAddress& remoteAddress,
                                            std::int32_t perAddressLimit) {
  VStreamJob job;
  job.kind = VStreamJob::Kind::kInput;
  job.socket = std::move(socket);
  job.remoteAddress = remoteAddress;
  job.implicitTLS = implicitTLS();
  job.proxyHeaderTimeOut = proxyHeaderTimeOut();
  const VAdmission admission = postJob(job, perAddressLimit);
  if (admission != VAdmission::kAdmitted)
    socket = std::move(job.socket);  // refused: the caller decides what the peer is told
  return admission;
}

bool VStreamDispatch::putOutputJob(std::shared_ptr<void> parm) {
  VStreamJob job;
  job.kind = VStreamJob::Kind::kOutput;
  job.outputParm = std::move(parm);
  return postJob(job, 0) == VAdmission::kAdmitted;
}

VAdmission VStreamDispatch::postJob(VStreamJob& job, std::int32_t perAddressLimit) {
  std::unique_lock<VLock> guard(jobLock_);
  // Counting admitted jobs under the lock keeps the limits exact for any number of posters.
  if (stopFlag_)
    return VAdmission::kRefused;
  if (admitted_ >= maxStreams_)
    return VAdmission::kAllChannelsBusy;
  const bool input = job.kind == VStreamJob::Kind::kInput;
  const VIPAddress address = job.remoteAddress.limitGroup();
  if (input && perAddressLimit > 0) {
    const auto found = connectionsPerAddress_.find(address);
    if (found != connectionsPerAddress_.end() && found->second >= perAddressLimit)
      return VAdmission::kAddressBusy;
  }
  // Every thread is busy or already has a job waiting for it: start one more.
  if (nStreams_ <= admitted_ && !startThreadLocked())
    return VAdmission::kRefused;
  try {
    // The address's entry is made before the job is queued, so that nothing can fail after.
    if (input)
      connectionsPerAddress_.try_emplace(address, 0);
    jobs_.push_back(std::move(job));  // leaves `job` alone when it throws
  } catch (const std::bad_alloc&) {
    if (input)
      uncountConnectionLocked(address);  // only drops the entry made above, at zero
    if (module_ != nullptr)
      module_->log(1, "%s", VNotEnoughMemory);
    return VAdmission::kRefused;
  }
  if (input)
    ++connectionsPerAddress_[address];
  ++admitted_;
  jobPosted_.notify_one();
  return VAdmission::kAdmitted;
}

bool VStreamDispatch::startThreadLocked() {
  try {
    std::unique_ptr<VStream> stream = factory_ ? factory_() : nullptr;
    if (stream == nullptr)
      return false;
    threads_.emplace_back(&VStreamDispatch::threadBody, this, std::move(stream));
  } catch (const std::exception&) {
    // Out of threads or memory: refuse this job, the server goes on.
    if (module_ != nullptr)
      module_->log(1, "failed to start a stream thread");
    return false;
  }
  ++nStreams_;
  return true;
}

void VStreamDispatch::uncountConnectionLocked(const VIPAddress& group) {
  const auto found = connectionsPerAddress_.find(group);
  if (found == connectionsPerAddress_.end())
    return;
  if (found->second > 0)
    --found->second;
  if (found->second == 0)
    connectionsPerAddress_.erase(found);
}

std::optional<VStreamJob> VStreamDispatch::getJobSocket(VStream& stream, bool finishedJob) {
  std::unique_lock<VLock> guard(jobLock_);
  if (finishedJob) {
    --admitted_;
    const auto busy = std::find_if(busyStreams_.begin(), busyStreams_.end(),
                                   [&stream](const VBusyStream& b) { return b.stream == &stream; });
    if (busy != busyStreams_.end()) {
      if (busy->countedAddress)
        uncountConnectionLocked(*busy->countedAddress);
      busyStreams_.erase(busy);
    }
  }
  jobPosted_.wait(guard, [this] { return stopFlag_ || !jobs_.empty(); });
  if (stopFlag_) {
    --nStreams_;
    return std::nullopt;
  }
  VStreamJob job = std::move(jobs_.front());
  jobs_.pop_front();
  job.jobID = ++jobID_;
  std::optional<VIPAddress> counted;
  if (job.kind == VStreamJob::Kind::kInput)
    counted = job.remoteAddress.limitGroup();
  busyStreams_.push_back(VBusyStream{&stream, counted});
  return job;
}

void VStreamDispatch::threadBody(std::unique_ptr<VStream> stream) {
  try {
    stream->runWithDispatcher(*this);
  } catch (...) {
    // runWithDispatcher catches every session fault; this only guards the bookkeeping.
    if (module_ != nullptr)
      module_->log(0, "exception raised");
  }
}

void VStreamDispatch::setMaxStreams(std::uint16_t limit) {
  std::lock_guard<VLock> guard(jobLock_);
  maxStreams_ = limit;
}

std::int32_t VStreamDispatch::getMaxStreams() const {
  std::lock_guard<VLock> guard(jobLock_);
  return maxStreams_;
}

bool VStreamDispatch::canAssignStream() const {
  std::lock_guard<VLock> guard(jobLock_);
  return !stopFlag_ && admitted_ < maxStreams_;
}

void VStreamDispatch::close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<VLock> guard(jobLock_);
    if (closed_)
      return;
    closed_ = true;
    stopFlag_ = true;
    // Jobs nobody has taken yet are dropped: their connections close without a greeting.
    admitted_ -= static_cast<std::int32_t>(jobs_.size());
    for (const VStreamJob& job : jobs_) {
      if (job.kind == VStreamJob::Kind::kInput)
        uncountConnectionLocked(job.remoteAddress.limitGroup());
    }
    jobs_.clear();
    for (const VBusyStream& busy : busyStreams_)
      busy.stream->abort();
    jobPosted_.notify_all();
    threads.swap(threads_);
  }
  // Each thread ends once its session has noticed the abort; idle ones end at once.
  for (std::thread& thread : threads)
    thread.join();
}

std::int32_t VStreamDispatch::threadCount() const {
  std::lock_guard<VLock> guard(jobLock_);
  return nStreams_;
}

std::int32_t VStreamDispatch::busyCount() const {
  std::lock_guard<VLock> guard(jobLock_);
  return admitted_;
}

std::int32_t VStreamDispatch::jobsTaken() const {
  std::lock_guard<VLock> guard(jobLock_);
  return jobID_;
}

std::int32_t VStreamDispatch::connectionsFrom(const VIPAddress& address) const {
  std::lock_guard<VLock> guard(jobLock_);
  const auto found = connectionsPerAddress_.find(address.limitGroup());
  return found == connectionsPerAddress_.end() ? 0 : found->second;
}

#include "net/VStreamDispatch.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "core/VModule.h"
#include "core/VServer.h"
#include "net/VStream.h"
#include "net/VStreamParker.h"

VStreamDispatch::VStreamDispatch(VModule* module, VStreamFactory factory)
    : module_(module),
      factory_(std::move(factory)),
      resumeThreadLimit_(std::max<std::int32_t>(
          kMinResumeThreads, 8 * static_cast<std::int32_t>(std::thread::hardware_concurrency()))) {
  busyStreams_.reserve(100);
  parker_ = std::make_unique<VStreamParker>([this](std::unique_ptr<VStream> stream, VParkWake why) {
    resumeParked(std::move(stream), why);
  });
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
  // New jobs are taken before resumes: one more thread when every free one has a new job
  // waiting for it already.
  if (freeThreadsLocked() <= static_cast<std::int32_t>(newJobs_.size()) && !startThreadLocked())
    return VAdmission::kRefused;
  try {
    // The address's entry is made before the job is queued, so that nothing can fail after.
    if (input)
      connectionsPerAddress_.try_emplace(address, 0);
    newJobs_.push_back(std::move(job));  // leaves `job` alone when it throws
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
  // The thread this job takes may have been the one a queued resume waited for.
  startThreadsForQueueLocked();
  jobPosted_.notify_one();
  return VAdmission::kAdmitted;
}

bool VStreamDispatch::startThreadLocked() {
  try {
    // Each new thread brings a session object, so that a factory that fails refuses the
    // job that asked for the thread instead of dropping it later.
    std::unique_ptr<VStream> stream = factory_ ? factory_() : nullptr;
    if (stream == nullptr)
      return false;
    stream->attachDispatcher(*this);
    spareStreams_.push_back(std::move(stream));
    threads_.emplace_back(&VStreamDispatch::threadBody, this);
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

std::optional<VStreamJob> VStreamDispatch::takeJob(std::unique_ptr<VStream>& stream) {
  std::unique_lock<VLock> guard(jobLock_);
  for (;;) {
    jobPosted_.wait(guard, [this] { return stopFlag_ || queuedLocked() > 0; });
    if (stopFlag_) {
      --nStreams_;
      return std::nullopt;
    }
    std::deque<VStreamJob>& queue = newJobs_.empty() ? resumes_ : newJobs_;
    VStreamJob job = std::move(queue.front());
    queue.pop_front();
    if (job.kind == VStreamJob::Kind::kResume) {
      --parked_;
      // The spare waits for the next new connection, at most one per thread.
      if (stream != nullptr && spareStreams_.size() < static_cast<std::size_t>(nStreams_))
        spareStreams_.push_back(std::move(stream));
      stream = std::move(job.parked);
      busyStreams_.push_back(stream.get());
      return job;
    }
    if (stream == nullptr && !spareStreams_.empty()) {
      stream = std::move(spareStreams_.back());
      spareStreams_.pop_back();
    }
    if (stream == nullptr) {
      try {
        stream = factory_ ? factory_() : nullptr;
      } catch (const std::exception&) {
        stream = nullptr;
      }
      if (stream != nullptr)
        stream->attachDispatcher(*this);
    }
    if (stream == nullptr) {
      // No session object: the connection closes without a word, the thread goes on.
      if (module_ != nullptr)
        module_->log(1, "%s", VNotEnoughMemory);
      --admitted_;
      if (job.kind == VStreamJob::Kind::kInput)
        uncountConnectionLocked(job.remoteAddress.limitGroup());
      continue;
    }
    job.jobID = ++jobID_;
    std::optional<VIPAddress> counted;
    if (job.kind == VStreamJob::Kind::kInput)
      counted = job.remoteAddress.limitGroup();
    stream->setCountedAddress(std::move(counted));
    busyStreams_.push_back(stream.get());
    return job;
  }
}

void VStreamDispatch::endJob(VStream& stream, bool parked) {
  std::lock_guard<VLock> guard(jobLock_);
  std::erase(busyStreams_, &stream);
  if (parked) {
    ++parked_;
    return;
  }
  --admitted_;
  if (stream.countedAddress())
    uncountConnectionLocked(*stream.countedAddress());
  stream.setCountedAddress(std::nullopt);
}

void VStreamDispatch::threadBody() {
  std::unique_ptr<VStream> stream;  // the session being served, or the thread's spare
  if (module_ != nullptr)
    module_->log(5, "new stream thread created");
  while (std::optional<VStreamJob> job = takeJob(stream)) {
    bool parked = false;
    try {
      parked = job->kind == VStreamJob::Kind::kResume ? stream->resumeJob(job->wake)
                                                      : stream->serveJob(*job);
    } catch (...) {
      // serveJob and resumeJob catch every session fault; this only guards the bookkeeping.
      if (module_ != nullptr)
        module_->log(0, "exception raised");
    }
    endJob(*stream, parked);
    if (parked)
      parkStream(stream);
  }
  if (module_ != nullptr)
    module_->log(5, "stream thread finished");
}

void VStreamDispatch::parkStream(std::unique_ptr<VStream>& stream) {
  const VStream::Deadline deadline = stream->parkDeadline();
  if (parker_->park(stream, deadline))
    return;  // `stream` is empty now: the next connection takes a spare or a new object
  // Closing, or the socket cannot be watched: the session ends here.
  if (module_ != nullptr && !stream->abortRequested())
    module_->log(1, "cannot park a session: closing it");
  stream->finishParked();
  std::lock_guard<VLock> guard(jobLock_);
  uncountParkedLocked(*stream);
}

void VStreamDispatch::resumeParked(std::unique_ptr<VStream> stream, VParkWake why) {
  std::unique_lock<VLock> guard(jobLock_);
  try {
    if (stopFlag_) {
      orphans_.push_back(std::move(stream));  // close() finishes it
      return;
    }
    VStreamJob job;
    job.kind = VStreamJob::Kind::kResume;
    job.wake = why;
    job.jobID = stream->jobID();
    job.parked = std::move(stream);
    resumes_.push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    if (module_ != nullptr)
      module_->log(1, "%s", VNotEnoughMemory);
    if (stream != nullptr) {
      guard.unlock();
      finishUnserved(std::move(stream));
    }
    return;
  }
  startThreadsForQueueLocked();
  jobPosted_.notify_one();
}

void VStreamDispatch::startThreadsForQueueLocked() {
  // A burst of resumes (one delivery waking every idler) is served by a bounded number of
  // threads; the jobs beyond wait in the queue for the next free one. Threads blocked on a
  // slow peer do not count, or a few such clients would stall every other session: each of
  // them that begins to wait lets one more thread start, for as many jobs as are queued.
  while (static_cast<std::int32_t>(queuedLocked()) > freeThreadsLocked()) {
    const std::int32_t working = nStreams_ - waitingOnPeer_.load(std::memory_order_acquire);
    // On failure to start, the jobs wait for a thread that is busy now.
    if ((working >= resumeThreadLimit_ && nStreams_ > 0) || !startThreadLocked()) {
      threadsWanted_.store(true, std::memory_order_release);
      return;
    }
  }
  threadsWanted_.store(false, std::memory_order_release);
}

void VStreamDispatch::peerWaitBegins() {
  waitingOnPeer_.fetch_add(1, std::memory_order_acq_rel);
  if (!threadsWanted_.load(std::memory_order_acquire))
    return;
  std::lock_guard<VLock> guard(jobLock_);
  if (stopFlag_)
    return;
  startThreadsForQueueLocked();
  jobPosted_.notify_one();
}

void VStreamDispatch::peerWaitEnds() {
  waitingOnPeer_.fetch_sub(1, std::memory_order_acq_rel);
}

void VStreamDispatch::finishUnserved(std::unique_ptr<VStream> stream) {
  stream->abort();
  stream->finishParked();
  std::lock_guard<VLock> guard(jobLock_);
  uncountParkedLocked(*stream);
}

void VStreamDispatch::uncountParkedLocked(VStream& stream) {
  --parked_;
  --admitted_;
  if (stream.countedAddress())
    uncountConnectionLocked(*stream.countedAddress());
  stream.setCountedAddress(std::nullopt);
}

void VStreamDispatch::wakeParked(VStream* stream) {
  parker_->wake(stream);
}

void VStreamDispatch::setMaxStreams(std::int32_t limit) {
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
    // Sessions waiting to resume are finished below, with the parked ones.
    for (VStreamJob& job : resumes_)
      orphans_.push_back(std::move(job.parked));
    resumes_.clear();
    for (VStreamJob& job : newJobs_) {
      --admitted_;
      if (job.kind == VStreamJob::Kind::kInput)
        uncountConnectionLocked(job.remoteAddress.limitGroup());
    }
    newJobs_.clear();
    for (VStream* busy : busyStreams_)
      busy->abort();
    jobPosted_.notify_all();
    threads.swap(threads_);
  }
  // The parker lets go of every session; those it was handing on meanwhile become orphans.
  std::vector<std::unique_ptr<VStream>> unserved = parker_->stop();
  // Each thread ends once its session has noticed the abort; idle ones end at once. A thread
  // parking meanwhile finds the parker stopped and ends that session itself.
  for (std::thread& thread : threads)
    thread.join();
  {
    std::lock_guard<VLock> guard(jobLock_);
    for (std::unique_ptr<VStream>& orphan : orphans_)
      unserved.push_back(std::move(orphan));
    orphans_.clear();
  }
  for (std::unique_ptr<VStream>& stream : unserved)
    finishUnserved(std::move(stream));
  std::lock_guard<VLock> guard(jobLock_);
  spareStreams_.clear();
}

void VStreamDispatch::setResumeThreadLimit(std::int32_t limit) {
  std::lock_guard<VLock> guard(jobLock_);
  resumeThreadLimit_ = std::max(limit, 1);
}

std::int32_t VStreamDispatch::parkedCount() const {
  std::lock_guard<VLock> guard(jobLock_);
  return parked_;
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

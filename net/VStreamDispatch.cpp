#include "net/VStreamDispatch.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/VModule.h"
#include "net/VStream.h"

VStreamDispatch::VStreamDispatch(VModule* module, VStreamFactory factory)
    : module_(module), factory_(std::move(factory)) {
  busyStreams_.reserve(100);
}

VStreamDispatch::~VStreamDispatch() {
  close();
}

bool VStreamDispatch::putJobSocket(VSocket&& socket, std::uint32_t remoteAddress) {
  VStreamJob job;
  job.kind = VStreamJob::Kind::kInput;
  job.socket = std::move(socket);
  job.remoteAddress = remoteAddress;
  if (postJob(job))
    return true;
  socket = std::move(job.socket);  // refused: the caller decides when to close it
  return false;
}

bool VStreamDispatch::putOutputJob(std::shared_ptr<void> parm) {
  VStreamJob job;
  job.kind = VStreamJob::Kind::kOutput;
  job.outputParm = std::move(parm);
  return postJob(job);
}

bool VStreamDispatch::postJob(VStreamJob& job) {
  std::unique_lock<VLock> guard(jobLock_);
  // Counting admitted jobs under the lock keeps the limit exact for any number of posters.
  if (stopFlag_ || admitted_ >= maxStreams_)
    return false;
  if (nStreams_ <= admitted_) {
    // Every thread is busy or already has a job waiting for it: start one more.
    std::unique_ptr<VStream> stream;
    try {
      stream = factory_ ? factory_() : nullptr;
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
  }
  ++admitted_;
  jobs_.push_back(std::move(job));
  jobPosted_.notify_one();
  return true;
}

std::optional<VStreamJob> VStreamDispatch::getJobSocket(VStream& stream, bool finishedJob) {
  std::unique_lock<VLock> guard(jobLock_);
  if (finishedJob) {
    --admitted_;
    std::erase(busyStreams_, &stream);
  }
  jobPosted_.wait(guard, [this] { return stopFlag_ || !jobs_.empty(); });
  if (stopFlag_) {
    --nStreams_;
    return std::nullopt;
  }
  VStreamJob job = std::move(jobs_.front());
  jobs_.pop_front();
  job.jobID = ++jobID_;
  busyStreams_.push_back(&stream);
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
    jobs_.clear();
    for (VStream* stream : busyStreams_)
      stream->abort();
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

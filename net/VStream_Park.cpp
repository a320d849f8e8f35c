// Parking: a session that waits for its client with nothing buffered gives its thread back
// to the pool (see VStreamDispatch.h). Only the request is made here; the dispatcher hands
// the stream to its parker once processInput or resumeInput has returned, so that nothing
// of the session runs on two threads at once.

#include "net/VStream.h"

#include <exception>

#include "net/VStreamDispatch.h"

bool VStream::parkUntil(Deadline deadline) {
  if (dispatcher_ == nullptr || !ioSocket_ || abortRequested() || hasBufferedInput())
    return false;
  parkRequest_ = true;
  parkDeadline_ = deadline;
  return true;
}

void VStream::wakeParked() {
  wakeRequest_.store(true, std::memory_order_release);
  if (dispatcher_ == nullptr)
    return;
  try {
    dispatcher_->wakeParked(this);
  } catch (const std::exception&) {
    // Out of memory while posting: the request stays, and the session's deadline comes.
    log(1, "cannot wake a parked session");
  }
}

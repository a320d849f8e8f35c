#pragma once
// VMailboxWatcher: the wake-up of an idling session: an eventfd that one mailbox writes to on
// every change (VMailbox::addWatcher), registered for as long as the object lives. A session
// parked without a thread has no descriptor to poll: it gives a call instead, which the
// mailbox makes on every change (and which costs no descriptor). The
// descriptor leaves the mailbox's list before it is closed, also when an exception ends the
// wait, so the mailbox never writes into a number the system has meanwhile given to another
// file or connection.
//
// Threads: made and destroyed by one session; the mailbox writes to the descriptor under its
// own lock.

#include <functional>

#include "core/VFileDescriptor.h"

class VMailbox;

class VMailboxWatcher {
 public:
  // Watches `mailbox`; with none, or when no eventfd can be made, fd() is -1 and nothing is
  // registered.
  explicit VMailboxWatcher(VMailbox* mailbox);
  // Watches `mailbox` by calling `notify` (under the mailbox's exclusive lock; it must be
  // quick and take no mailbox lock); fd() is -1.
  VMailboxWatcher(VMailbox* mailbox, std::function<void()> notify);
  ~VMailboxWatcher();
  VMailboxWatcher(const VMailboxWatcher&) = delete;
  VMailboxWatcher& operator=(const VMailboxWatcher&) = delete;

  int fd() const { return wake_.get(); }

 private:
  VFileDescriptor wake_;  // declared first: closed after the mailbox forgot it
  VMailbox* mailbox_;     // not owned; null when nothing is watched
  bool byCall_ = false;   // registered as a call, not a descriptor
};

/*
 * Registers an eventfd or a call with the mailbox and removes the same key in the destructor.
 */
#include "mailbox/VMailboxWatcher.h"

#include <sys/eventfd.h>

#include "mailbox/VMailbox.h"

VMailboxWatcher::VMailboxWatcher(VMailbox* mailbox)
    : wake_(mailbox != nullptr ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1),
      mailbox_(wake_ ? mailbox : nullptr) {
  if (mailbox_ != nullptr) {
    mailbox_->addWatcher(wake_.get());
  }
}

VMailboxWatcher::VMailboxWatcher(VMailbox* mailbox, std::function<void()> notify)
    : mailbox_(mailbox), byCall_(true) {
  if (mailbox_ != nullptr) {
    mailbox_->addWatcher(this, std::move(notify));
  }
}

VMailboxWatcher::~VMailboxWatcher() {
  if (mailbox_ == nullptr) {
    return;
  }
  if (byCall_) {
    mailbox_->removeWatcher(static_cast<const void*>(this));
  } else {
    mailbox_->removeWatcher(wake_.get());
  }
}

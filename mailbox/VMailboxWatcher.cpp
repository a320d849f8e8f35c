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

VMailboxWatcher::~VMailboxWatcher() {
  if (mailbox_ != nullptr) {
    mailbox_->removeWatcher(wake_.get());
  }
}

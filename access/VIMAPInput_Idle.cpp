// IDLE (RFC 2177): changes of the selected mailbox are reported as they happen, until the
// client sends DONE. The idling session is parked (it holds no thread): the mailbox calls
// wakeParked() on every change, so a delivery is reported at once, and the parker takes the
// session up when the client writes or the IDLE limit passes. A session that cannot park
// waits on its own thread and looks for changes every kIdlePollSeconds.

#include "access/VIMAPInput.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "access/VIMAP.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailbox.h"
#include "mailbox/VMailboxWatcher.h"

VIMAPInput::VIdleWake VIMAPInput::waitForInputOrChange(int wakeFd, int seconds) {
  // Under TLS a whole record may already sit decrypted in the library, where poll() cannot
  // see it.
  if (hasBufferedInput()) {
    return VIdleWake::kInput;
  }
  pollfd fds[2] = {{ioSocket(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  const int ready = ::poll(fds, count, seconds * 1000);
  if (ready < 0) {
    return errno == EINTR ? VIdleWake::kTimeOut : VIdleWake::kFailed;
  }
  if (ready == 0) {
    return VIdleWake::kTimeOut;
  }
  // A closed or failed connection counts as input: reading it then ends the conversation.
  if (fds[0].revents != 0) {
    return VIdleWake::kInput;
  }
  std::uint64_t counter = 0;
  [[maybe_unused]] const ssize_t drained = ::read(wakeFd, &counter, sizeof counter);
  return VIdleWake::kChange;
}

int VIMAPInput::idleLimit() const {
  const auto* imap = dynamic_cast<const VIMAP*>(module());
  return imap != nullptr ? imap->idleTimeOut() : kIdleLimit;
}

void VIMAPInput::idleCommand() {
  if (!checkLogin() || !send(tIdling)) {
    return;
  }
  idleStarted_ = std::chrono::steady_clock::now();
  (void)takeWakeRequest();  // a request left from an earlier IDLE tells nothing now
  // The call only asks the parker to take this session up; it never blocks the delivery.
  idleWatcher_.emplace(mailbox_ ? mailbox_.get() : nullptr, [this] { wakeParked(); });
  // Parked (parkedIn_ tells the command loop to return), ended, or DONE already read.
  (void)continueIdle(false);
}

bool VIMAPInput::continueIdle(bool input) {
  const auto deadline = idleStarted_ + std::chrono::seconds(idleLimit());
  while (!input && !abortRequested() && !session_.ended) {
    (void)takeWakeRequest();  // taken before the report, so no change falls in between
    if (!reportMailboxUpdates(true)) {
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      break;  // the IDLE limit ends the conversation without a response
    }
    if (parkUntil(deadline)) {
      parkedIn_ = VParkedIn::kIdle;
      return false;
    }
    // Not parked: input is buffered, or there is no parker to hand the session to.
    const int left =
        static_cast<int>(std::chrono::ceil<std::chrono::seconds>(deadline - now).count());
    const VIdleWake why = waitForInputOrChange(-1, std::min(left, kIdlePollSeconds));
    if (why == VIdleWake::kInput) {
      input = true;
    } else if (why == VIdleWake::kFailed) {
      break;
    }
  }
  idleWatcher_.reset();
  if (!input || !readResponse(kReadTimeOut)) {
    session_.ended = true;
    return false;
  }
  std::string_view line = responseLine();
  while (!line.empty() && line.back() == ' ') {
    line.remove_suffix(1);
  }
  EqualStringsNoCase(line, "DONE") ? sendOK() : sendNo(tDoneMissing);
  return true;
}

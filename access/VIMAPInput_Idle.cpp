// IDLE (RFC 2177): changes of the selected mailbox are reported as they happen, until the
// client sends DONE. The mailbox wakes the session through an eventfd, so a delivery is
// reported at once; a poll every kIdlePollSeconds stays as a fallback.

#include "access/VIMAPInput.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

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

void VIMAPInput::idleCommand() {
  if (!checkLogin() || !send(tIdling)) {
    return;
  }
  // Whatever ends the loop, an exception included, the mailbox forgets the descriptor
  // before it is closed.
  std::optional<VMailboxWatcher> wake(std::in_place, mailbox_ ? mailbox_.get() : nullptr);
  const auto started = std::chrono::steady_clock::now();
  bool input = false;
  while (!abortRequested() && !ended_) {
    if (!reportMailboxUpdates(true)) {
      break;
    }
    const auto idled = std::chrono::steady_clock::now() - started;
    const int left =
        kIdleLimit -
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(idled).count());
    if (left <= 0) {
      break;  // the IDLE limit ends the conversation without a response
    }
    const VIdleWake why = waitForInputOrChange(wake->fd(), std::min(left, kIdlePollSeconds));
    if (why == VIdleWake::kInput) {
      input = true;
      break;
    }
    if (why == VIdleWake::kFailed) {
      break;
    }
  }
  wake.reset();
  if (!input || !readResponse(kReadTimeOut)) {
    ended_ = true;
    return;
  }
  std::string_view line = responseLine();
  while (!line.empty() && line.back() == ' ') {
    line.remove_suffix(1);
  }
  EqualStringsNoCase(line, "DONE") ? sendOK() : sendNo(tDoneMissing);
}

// The resolver's two threads: the receiver, which hands each datagram to the query it answers,
// and the time-outer, which ends attempts that waited too long.

#include "net/VDNR.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/VServer.h"
#include "net/VDNR_private.h"

namespace {

// Larger than any UDP answer a server sends without extensions (512 bytes), so nothing a
// server sends is cut.
constexpr std::size_t kReceiveBufferSize = 65536;
// A failing socket is retried after this pause instead of spinning or giving up: lookups keep
// being answered once it recovers, and the time-outer ends them meanwhile.
constexpr int kReceiveErrorPauseMilliseconds = 100;

}  // namespace

void VDNR::receiver(Runtime& running) {
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    pollfd watched[2] = {{running.udpSocket.get(), POLLIN, 0},
                         {running.stopReader.get(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno != EINTR) {
        ConsoleLine("+++ DNR poll failed");
        DelayThreadInMilliseconds(kReceiveErrorPauseMilliseconds);
      }
      continue;
    }
    if (watched[1].revents != 0) {
      return;  // close() asked us to stop
    }
    if (watched[0].revents == 0) {
      continue;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        recvfrom(running.udpSocket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ConsoleLine("+++ DNR recvfrom failed");
        DelayThreadInMilliseconds(kReceiveErrorPauseMilliseconds);
      }
      continue;
    }
    if (fromLength < sizeof from || from.sin_family != AF_INET) {
      continue;
    }
    const VDNSServer source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    deliverResponse(running, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + received),
                    source);
  }
}

void VDNR::deliverResponse(Runtime& running, std::vector<std::uint8_t> datagram,
                           const VDNSServer& from) {
  const std::optional<std::uint16_t> id = DNSMessageID(datagram);
  if (!id) {
    DNRLog(kLogProblems, 0, "", "short DNS response from %i discarded", from.address);
    return;
  }
  std::lock_guard<VLock> guard(running.theLock);
  auto found = std::find_if(running.theQueue.begin(), running.theQueue.end(),
                            [&id](const Request* request) { return request->theID == *id; });
  if (found == running.theQueue.end()) {
    DNRLog(kLogProblems, *id, "", "got response for an unqueued request; discarded");
    return;
  }
  Request& request = **found;
  const auto sentToEnd = request.sentTo.begin() + request.nSent;
  // Only the servers this query went to may answer it, and only with the question echoed:
  // anything else is a stray or a forgery.
  if (std::find(request.sentTo.begin(), sentToEnd, from) == sentToEnd) {
    DNRLog(kLogProblems, *id, request.pSourceName, "response from %i port %u discarded",
           from.address, from.port);
    return;
  }
  if (!DNSResponseMatchesQuery(datagram, request.query)) {
    DNRLog(kLogProblems, *id, request.pSourceName, "response not matching the query discarded");
    return;
  }
  if (request.answered) {
    return;  // an answer to an earlier attempt came late; the first one counts
  }
  DNRLog(kLogAllInfo, *id, request.pSourceName, "got %d/%d bytes:%P", datagram.size(),
         datagram.size(), VLogBytes{datagram.data(), datagram.size()});
  request.response = std::move(datagram);
  request.answered = true;
  request.wake.notify_all();
}

void VDNR::timeouter(Runtime& running) {
  std::unique_lock<VLock> lock(running.theLock);
  while (!running.stopFlag) {
    if (running.theQueue.empty()) {
      running.timeouterWake.wait(lock);  // a send, a settings change or close wakes us
      continue;
    }
    // Passes at half the time-out: each attempt ends between one and one and a half
    // time-outs after it was sent.
    const std::chrono::milliseconds timeout = attemptTimeout();
    running.timeouterWake.wait_for(lock, std::max(timeout / 2, std::chrono::milliseconds(1)));
    const VDNRClock::time_point now = VDNRClock::now();
    // Every outstanding request, not only the oldest: one slow query holds up no other.
    for (Request* request : running.theQueue) {
      if (!request->answered && !request->timedOut && now - request->startTime >= timeout) {
        request->timedOut = true;
        DNRLog(kLogProblems, request->theID, request->pSourceName, "DNS transaction time-out");
        request->wake.notify_all();
      }
    }
  }
}

void VDNR::wakeTimeouter() {
  if (std::shared_ptr<Runtime> running = runtime()) {
    std::lock_guard<VLock> guard(running->theLock);
    running->timeouterWake.notify_all();
  }
}

// The resolver's two threads: the receiver, which watches the sockets of the queries in flight
// and hands each datagram to the query it answers, and the time-outer, which ends attempts
// that waited too long. Neither lets an exception end it.

#include "dns/VDNR.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "core/VServer.h"
#include "dns/VDNR_private.h"
#include "net/VSocketAddress.h"

namespace {

// Larger than any UDP answer a server sends without extensions (512 bytes), so nothing a
// server sends is cut.
constexpr std::size_t kReceiveBufferSize = 65536;
// After a failure of the receiver (a failing poll or socket, an exception) it goes on after
// this pause instead of spinning or giving up: lookups keep being answered once the cause
// passes, and the time-outer ends them meanwhile.
constexpr int kReceiveErrorPauseMilliseconds = 100;

// The last resort of the resolver's threads. When even this line cannot be written it is
// dropped, since nothing may leave a thread body.
void LogThreadException(const char* thread, const char* what) noexcept {
  try {
    DNRLog(kLogFailures, 0, "", "%s: exception raised: %s", thread, what);
  } catch (...) {
  }
}

void DrainWakeUps(int fd) {
  char sink[64];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

void VDNR::receiver(Runtime& running) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    try {
      if (!receiveOnce(running, buffer)) {
        return;  // close() asked us to stop
      }
      continue;
    } catch (const std::exception& error) {
      LogThreadException("receiver", error.what());
    } catch (...) {
      LogThreadException("receiver", "unknown");
    }
    DelayThreadInMilliseconds(kReceiveErrorPauseMilliseconds);
  }
}

bool VDNR::receiveOnce(Runtime& running, std::vector<std::uint8_t>& buffer) {
  buffer.resize(kReceiveBufferSize);
  std::vector<pollfd> watched{{running.wakeReader.get(), POLLIN, 0}};
  {
    std::lock_guard<VLock> guard(running.theLock);
    if (running.stopFlag) {
      return false;
    }
    for (const Request* request : running.theQueue) {
      for (const VSocket& querySocket : request->sockets) {
        if (querySocket) {
          watched.push_back({querySocket.get(), POLLIN, 0});
        }
      }
    }
  }
  // Without the lock: a socket may close meanwhile (its query ended), and its number may even
  // be reused. That costs a wake-up at most: readResponse reads only the sockets of queued
  // requests, and the next pass watches the queue as it is then.
  if (poll(watched.data(), watched.size(), -1) < 0) {
    if (errno != EINTR) {
      ConsoleLine("+++ DNR poll failed");
      DelayThreadInMilliseconds(kReceiveErrorPauseMilliseconds);
    }
    return true;
  }
  if (watched.front().revents != 0) {
    DrainWakeUps(running.wakeReader.get());
  }
  bool failed = false;
  for (std::size_t i = 1; i < watched.size(); ++i) {
    if (watched[i].revents != 0) {
      std::lock_guard<VLock> guard(running.theLock);
      failed = !readResponse(running, watched[i].fd, buffer) || failed;
    }
  }
  if (failed) {
    DelayThreadInMilliseconds(kReceiveErrorPauseMilliseconds);
  }
  return true;
}

bool VDNR::readResponse(Runtime& running, int fd, std::vector<std::uint8_t>& buffer) {
  Request* owner = nullptr;
  std::size_t attempt = 0;
  for (Request* request : running.theQueue) {
    for (std::size_t i = 0; i < request->sockets.size(); ++i) {
      if (request->sockets[i] && request->sockets[i].get() == fd) {
        owner = request;
        attempt = i;
      }
    }
  }
  if (owner == nullptr) {
    return true;  // its query has ended
  }
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const ssize_t received = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (received < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      return true;
    }
    if (error == ECONNREFUSED) {
      // The server's host says nothing listens there; the attempt ends with its time-out.
      DNRLog(kLogProblems, owner->theID, owner->pSourceName, "DNS %s refused the query",
             DNSServerLogName(owner->sentTo[attempt]));
      return true;
    }
    DNRLog(kLogFailures, owner->theID, owner->pSourceName, "recvfrom failed. Errno=%d", error);
    return false;
  }
  const std::optional<VAddressAndPort> sender =
      ReadSocketAddress(reinterpret_cast<const sockaddr*>(&from), fromLength);
  if (!sender) {
    return true;
  }
  // The socket is connected, so the kernel lets only its server's datagrams through; checked
  // here all the same, since that is what makes the answer acceptable.
  const VDNSServer source{sender->address, sender->port};
  if (!(source == owner->sentTo[attempt])) {
    DNRLog(kLogProblems, owner->theID, owner->pSourceName, "response from %s port %u discarded",
           DNSServerLogName(source), source.port);
    return true;
  }
  deliverResponse(*owner, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + received),
                  source);
  return true;
}

void VDNR::deliverResponse(Request& request, std::vector<std::uint8_t> datagram,
                           const VDNSServer& from) {
  const std::optional<std::uint16_t> id = DNSMessageID(datagram);
  if (!id) {
    DNRLog(kLogProblems, request.theID, request.pSourceName, "short DNS response from %s discarded",
           DNSServerLogName(from));
    return;
  }
  // Only the query's own identifier, with its question echoed: anything else is a stray or
  // a forgery that got the port right.
  if (*id != request.theID) {
    DNRLog(kLogProblems, *id, request.pSourceName, "response for another identifier discarded");
    return;
  }
  if (!DNSResponseMatchesQuery(datagram, request.query)) {
    DNRLog(kLogProblems, *id, request.pSourceName, "response not matching the query discarded");
    return;
  }
  if (request.answered) {
    return;  // an answer to an earlier attempt came late; the first one counts
  }
  request.response = std::move(datagram);
  request.answeredBy = from;
  request.answered = true;
  request.wake.notify_all();
  // After the hand-over, so that a line that cannot be written costs no answer. The requester
  // reads the response only once we let go of the lock.
  DNRLog(kLogAllInfo, *id, request.pSourceName, "got %d/%d bytes:%P", request.response.size(),
         request.response.size(), VLogBytes{request.response.data(), request.response.size()});
}

void VDNR::timeouter(Runtime& running) {
  std::unique_lock<VLock> lock(running.theLock);
  while (!running.stopFlag) {
    try {
      timeOutPass(running, lock);
    } catch (const std::exception& error) {
      if (!lock.owns_lock()) {
        lock.lock();
      }
      LogThreadException("time-outer", error.what());
    } catch (...) {
      if (!lock.owns_lock()) {
        lock.lock();
      }
      LogThreadException("time-outer", "unknown");
    }
  }
}

void VDNR::timeOutPass(Runtime& running, std::unique_lock<VLock>& lock) {
  if (running.theQueue.empty()) {
    running.timeouterWake.wait(lock);  // a send, a settings change or close wakes us
    return;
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
      request->wake.notify_all();
      DNRLog(kLogProblems, request->theID, request->pSourceName, "DNS transaction time-out");
    }
  }
}

void VDNR::wakeTimeouter() {
  if (std::shared_ptr<Runtime> running = runtime()) {
    std::lock_guard<VLock> guard(running->theLock);
    running->timeouterWake.notify_all();
  }
}

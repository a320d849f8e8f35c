#include "dns/VDNR.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "core/VGeneralSettings.h"
#include "core/VServer.h"
#include "core/VUtilities_Address.h"
#include "dns/VDNR_private.h"
#include "net/VSocketAddress.h"

namespace {

std::string ReadTextFile(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Identifiers come from the system's random source, so an off-path host cannot guess the
// next one from the last.
std::uint16_t RandomIdentifier() {
  std::uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) {
    return id;
  }
  std::random_device device;
  return static_cast<std::uint16_t>(device());
}

// The socket of one send: of the server's family, bound to port 0, so the kernel picks one of
// its ephemeral ports at random, and connected to `server`, so the kernel drops datagrams from
// any other sender. Not open, with errno telling why, when a step fails.
VSocket QuerySocket(const VDNSServer& server) {
  const VSocketAddress to = VSocketAddress::From(server.address, server.port);
  VSocket querySocket(socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!querySocket) {
    return querySocket;
  }
  const VIPAddress anyAddress = server.address.isIPv6() ? VIPAddress::AnyIPv6() : VIPAddress();
  const VSocketAddress any = VSocketAddress::From(anyAddress, 0);
  if (bind(querySocket.get(), any.get(), any.length) != 0 ||
      connect(querySocket.get(), to.get(), to.length) != 0) {
    const int error = errno;
    querySocket.close();
    errno = error;
  }
  return querySocket;
}

}  // namespace

VDNR::Config& VDNR::config() {
  static Config* theConfig = new Config();  // never destroyed: lookups may run during exit
  return *theConfig;
}

std::shared_ptr<VDNR::Runtime> VDNR::runtime() {
  Config& state = config();
  std::lock_guard<std::mutex> guard(state.runtimeMutex);
  return state.current;
}

bool VDNR::isRunning() {
  return runtime() != nullptr;
}

void VDNR::initialize() {
  // Before anything can fail: the keys stay in the main settings even without a socket.
  RegisterMainSettingsKeeper({"DNR", &VDNR::getSettings, &VDNR::setSettings});
  Config& state = config();
  std::lock_guard<std::mutex> guard(state.runtimeMutex);
  if (state.current) {
    return;
  }
  {
    std::vector<VDNSServer> system = ParseResolvConf(ReadTextFile(tResolvConfPath));
    std::lock_guard<std::mutex> configGuard(state.mutex);
    state.system = std::move(system);
  }
  // A socket made and dropped at once: a machine that cannot make any is named on the
  // console at start-up, not by every lookup.
  if (!VSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))) {
    ConsoleLine("+++ cannot create a udp socket for DNR");
    return;
  }
  auto running = std::make_shared<Runtime>();
  int wakePipe[2];
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ConsoleLine("+++ cannot create the wake-up pipe for DNR");
    return;
  }
  running->wakeReader.reset(wakePipe[0]);
  running->wakeWriter.reset(wakePipe[1]);
  Runtime& started = *running;
  running->receiverThread = std::thread([&started] { receiver(started); });
  running->timeouterThread = std::thread([&started] { timeouter(started); });
  state.current = std::move(running);
}

void VDNR::close() {
  std::shared_ptr<Runtime> running;
  {
    Config& state = config();
    std::lock_guard<std::mutex> guard(state.runtimeMutex);
    running = std::move(state.current);
  }
  if (!running) {
    return;
  }
  {
    std::lock_guard<VLock> guard(running->theLock);
    running->stopFlag = true;
    if (!running->theQueue.empty()) {
      ConsoleLine("+++ DNR close: request queue is not empty");
    }
    // Waiting lookups end now instead of after their time-outs.
    for (Request* request : running->theQueue) {
      request->wake.notify_all();
    }
    running->timeouterWake.notify_all();
    wakeReceiver(*running);  // it sees stopFlag and ends
  }
  running->receiverThread.join();
  running->timeouterThread.join();
  // The pipe and the lock go with the last holder of `running`; every query's sockets have
  // gone with the query.
}

VResult<std::vector<std::uint32_t>> VDNR::searchAddress(std::string_view name,
                                                        std::size_t maxAddresses) {
  if (const std::uint32_t address = StringToIPAddress(name); address != 0) {
    return std::vector<std::uint32_t>{address};
  }
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
  if (!isRunning()) {
    return VStatus::Error("DNR System Error");
  }
  std::vector<std::uint8_t> response;
  if (VStatus status = prepareAndSendRequest(name, VDNSType::kA, response); !status.ok()) {
    return status;
  }
  VResult<std::vector<VDNSAddressRecord>> records = ParseDNSAddressResponse(response, maxAddresses);
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  if (!records.ok()) {
    DNRLog(kLogProblems, id, name, "%s", records.status().text());
    return records.status();
  }
  std::vector<std::uint32_t> addresses;
  for (std::size_t i = 0; i < records.value().size(); ++i) {
    const VDNSAddressRecord& record = records.value()[i];
    DNRLog(kLogLowLevel, id, name, "A-response[%d]: %s=%i", i, record.owner, record.address);
    addresses.push_back(record.address);
  }
  return addresses;
}

VResult<dnsMXSearchResult> VDNR::searchMXRecords(std::string_view name) {
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
  std::vector<std::uint8_t> response;
  if (VStatus status = prepareAndSendRequest(name, VDNSType::kMX, response); !status.ok()) {
    return status;
  }
  VResult<VDNSMXAnswer> answer = ParseDNSMXResponse(response);
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  if (!answer.ok()) {
    DNRLog(kLogProblems, id, name, "%s", answer.status().text());
    return answer.status();
  }
  const std::vector<dnsMXRelay>& relays = answer.value().result.relays;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    DNRLog(kLogLowLevel, id, name, "MX-response[%d]: %s(priority %u) = %s", i,
           answer.value().owners[i], relays[i].priority, relays[i].hostName);
  }
  return std::move(answer.value().result);
}

VResult<std::vector<std::string>> VDNR::searchTXTRecords(std::string_view name) {
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
  std::vector<std::uint8_t> response;
  if (VStatus status = prepareAndSendRequest(name, VDNSType::kTXT, response); !status.ok()) {
    return status;
  }
  VResult<std::vector<VDNSTXTRecord>> records = ParseDNSTXTResponse(response);
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  if (!records.ok()) {
    DNRLog(kLogProblems, id, name, "%s", records.status().text());
    return records.status();
  }
  std::vector<std::string> texts;
  texts.reserve(records.value().size());
  for (std::size_t i = 0; i < records.value().size(); ++i) {
    VDNSTXTRecord& record = records.value()[i];
    DNRLog(kLogLowLevel, id, name, "TXT-response[%d]: %s=%s", i, record.owner, record.text);
    texts.push_back(std::move(record.text));
  }
  return texts;
}

VStatus VDNR::prepareAndSendRequest(std::string_view name, VDNSType type,
                                    std::vector<std::uint8_t>& response) {
  std::shared_ptr<Runtime> running = runtime();
  if (!running) {
    return VStatus::Error("No DNR resources");
  }
  VResult<std::vector<std::uint8_t>> query = EncodeDNSQuery(0, name, type);
  if (!query.ok()) {
    return query.status();
  }
  Request request;
  request.pSourceName = name;
  request.type = type;
  request.query = std::move(query.value());
  if (VStatus status = sendRequest(*running, request); !status.ok()) {
    return status;
  }
  response = std::move(request.response);
  if (IsTruncatedDNSResponse(response)) {
    DNRLog(kLogAllInfo, request.theID, name, "truncated answer: asking %s over TCP",
           DNSServerLogName(request.answeredBy));
    if (VStatus status = askOverTCP(request, response); !status.ok()) {
      return status;  // its line says why
    }
  }
  VStatus verdict = CheckDNSResponseHeader(response);
  const std::uint16_t flags = static_cast<std::uint16_t>((response[2] << 8) | response[3]);
  const bool qr = (flags & 0x8000) != 0;
  const bool tc = (flags & 0x0200) != 0;
  const unsigned rcode = flags & 0x000F;
  const int level = (qr && !tc) ? (rcode == 0 ? kLogAllInfo : kLogProblems) : kLogFailures;
  DNRLog(level, request.theID, name, "%s:%s%s%s", DNSTypeName(static_cast<std::uint16_t>(type)),
         qr ? "" : "(qr=0), ", DNSResponseCodeText(rcode), tc ? "(TRUNCATED)" : "");
  return verdict;
}

VStatus VDNR::sendRequest(Runtime& running, Request& request) {
  const std::string typeName = DNSTypeName(static_cast<std::uint16_t>(request.type));
  std::unique_lock<VLock> lock(running.theLock);
  if (running.stopFlag) {
    return VStatus::Error("No DNR resources");
  }
  // An identifier no other outstanding query uses, so that every log line names one query.
  do {
    request.theID = RandomIdentifier();
  } while (std::any_of(running.theQueue.begin(), running.theQueue.end(),
                       [&request](const Request* other) { return other->theID == request.theID; }));
  request.query[0] = static_cast<std::uint8_t>(request.theID >> 8);
  request.query[1] = static_cast<std::uint8_t>(request.theID & 0xFF);
  running.theQueue.push_back(&request);
  // The request lives on the caller's stack: it leaves the queue, and its sockets close, on
  // every way out, an exception included.
  struct Unlinker {
    Runtime& running;
    Request& request;
    std::unique_lock<VLock>& lock;
    ~Unlinker() {
      if (!lock.owns_lock()) {
        lock.lock();
      }
      unlinkRequest(running, request);
    }
  } unlinker{running, request, lock};
  DNRLog(kLogLowLevel, request.theID, request.pSourceName, "%s-request", typeName);

  for (int attempt = 0; attempt < kAttempts && !request.answered; ++attempt) {
    const std::vector<VDNSServer> list = servers();
    const VDNSServer server = list[static_cast<std::size_t>(attempt) % list.size()];
    lock.unlock();
    VSocket querySocket = QuerySocket(server);
    const int socketError = errno;
    lock.lock();
    if (!querySocket) {
      DNRLog(kLogFailures, request.theID, request.pSourceName,
             "Failed to open a socket to DNS %s. Errno=%d", DNSServerLogName(server), socketError);
      return VStatus::Error("failed to send DNS request");
    }
    // Only this thread closes the socket (when the request leaves the queue), so it is used
    // below without the lock.
    const int fd = querySocket.get();
    const auto index = static_cast<std::size_t>(request.nSent++);
    request.sentTo[index] = server;
    request.sockets[index] = std::move(querySocket);
    request.startTime = VDNRClock::now();
    request.timedOut = false;
    wakeReceiver(running);  // it watches the new socket from its next pass
    lock.unlock();
    const ssize_t sent = send(fd, request.query.data(), request.query.size(), 0);
    const int sendError = errno;
    lock.lock();
    if (sent < 0) {
      DNRLog(kLogFailures, request.theID, request.pSourceName, "Failed to send to DNS %s. Errno=%d",
             DNSServerLogName(server), sendError);
      return VStatus::Error("failed to send DNS request");
    }
    DNRLog(kLogAllInfo, request.theID, request.pSourceName, "request sent to %s",
           DNSServerLogName(server));
    running.timeouterWake.notify_all();  // it may be asleep with nothing to watch
    request.wake.wait(lock, [&running, &request] {
      return request.answered || request.timedOut || running.stopFlag;
    });
    if (running.stopFlag && !request.answered) {
      return VStatus::Error("No DNR resources");
    }
  }
  if (!request.answered) {
    return VStatus::Error("DNS transaction timeout");
  }
  return VStatus::OK();
}

void VDNR::unlinkRequest(Runtime& running, Request& request) {
  std::erase(running.theQueue, &request);
  for (VSocket& querySocket : request.sockets) {
    querySocket.close();
  }
  wakeReceiver(running);  // so that its poll lets go of the closed sockets
}

void VDNR::wakeReceiver(Runtime& running) {
  const char wake = 'w';
  // When the pipe is full, a wake-up is already waiting; nothing is lost by a failed write.
  [[maybe_unused]] const ssize_t written = write(running.wakeWriter.get(), &wake, 1);
}

/*
 * Acts as the client end of one mail filter connection: it resolves the configured address,
 * connects without blocking under a deadline, negotiates actions and steps, then sends each SMTP
 * stage as a packet and reads the filter's reply. All socket I/O goes through send and readPacket,
 * which poll against a deadline taken from the config's time-outs once per call. step is the
 * common path for the stages before the end of the message. endOfMessage instead loops over change
 * replies, checking each against the negotiated actions, CheckMilterChange and the limits. Every
 * failure passes through fail, which closes the socket, so the next open() reconnects and
 * negotiates again.
 */
#include "filter/VMilter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into a poll time-out. It gives 0 once the deadline has passed, so poll returns
// at once and WaitFor reports the time-out. It caps the value at one hour so the count fits in an
// int. Example: a deadline 2.5 s away gives 2500.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 3600));
}

// Waits until the socket is ready for `events`; false at the deadline or on an error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // A retry after EINTR computes the time left from the same deadline, so signals never stretch
  // the wait. A capped time-out simply polls again.
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, MillisecondsLeft(deadline));
    if (ready > 0) {
      return true;
    }
    // errno is only read when poll returned -1; a return of 0 is the time-out itself.
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

// One address a filter may be reached at.
struct VEndpoint {
  // Large enough for any address family; only the first `length` bytes are passed to connect.
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Chooses the socket domain in ConnectEndpoint.
  int family = AF_INET;
};

// "unix:PATH" (or "local:PATH"), "inet:HOST:PORT" (or "inet6:", the host in brackets or not).
VResult<std::vector<VEndpoint>> ResolveFilterAddress(const std::string& address) {
  // Built once and returned for every malformed shape of the address.
  const VStatus bad = VStatus::Error("bad filter address '" + address + "'");
  std::vector<VEndpoint> endpoints;
  if (address.starts_with("unix:") || address.starts_with("local:")) {
    // find(':') is the first colon, so any later colons stay in the path: "unix:/run/f.sock" gives
    // "/run/f.sock".
    const std::string path = address.substr(address.find(':') + 1);
    sockaddr_un local{};
    // Refusing a path of sun_path's full size keeps a terminating NUL from the zeroed struct after
    // the memcpy.
    if (path.empty() || path.size() >= sizeof(local.sun_path)) {
      return bad;
    }
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path, path.data(), path.size());
    VEndpoint endpoint;
    std::memcpy(&endpoint.storage, &local, sizeof(local));
    endpoint.length = sizeof(local);
    endpoint.family = AF_UNIX;
    endpoints.push_back(endpoint);
    return endpoints;
  }
  if (!address.starts_with("inet:") && !address.starts_with("inet6:")) {
    return bad;
  }
  // The last colon separates the port, so an IPv6 host keeps its own colons. Example:
  // "inet6:[::1]:8891" gives rest "[::1]:8891", host "[::1]" and port "8891". A colon at 0 means
  // an empty host, which is refused.
  const std::string rest = address.substr(address.find(':') + 1);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return bad;
  }
  std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  // Brackets are only stripped when something lies between them; "[]" goes to getaddrinfo
  // unchanged.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // ai_family is left unset, so "inet:" and "inet6:" both accept IPv4 and IPv6 results.
  // AI_NUMERICSERV requires a numeric port and skips service-name lookup.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return VStatus::Error("cannot resolve the filter address '" + address + "'");
  }
  // Every result is kept in getaddrinfo's order, and connectSocket tries them in that order. Each
  // address is copied out, so the list stays valid after freeaddrinfo.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    VEndpoint endpoint;
    std::memcpy(&endpoint.storage, entry->ai_addr, entry->ai_addrlen);
    endpoint.length = entry->ai_addrlen;
    endpoint.family = entry->ai_family;
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// The socket is non-blocking so that the connect can be bounded by `deadline`. SOCK_CLOEXEC keeps
// it out of any child process the server execs. An immediate success returns the socket at once.
VResult<VSocket> ConnectEndpoint(const VEndpoint& endpoint, Clock::time_point deadline) {
  VSocket socket(::socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.isOpen()) {
    return VStatus::Error(std::string("failed to create a socket: ") + std::strerror(errno));
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint.storage),
                endpoint.length) == 0) {
    return socket;
  }
  // EINPROGRESS and EAGAIN both mean "still connecting" here; any other errno fails this endpoint.
  if (errno != EINPROGRESS && errno != EAGAIN) {
    return VStatus::Error(std::strerror(errno));
  }
  // Writability only says the connect has finished. Whether it succeeded is read from SO_ERROR
  // below.
  if (!WaitFor(socket.get(), POLLOUT, deadline)) {
    return VStatus::Error("timed out");
  }
  int error = 0;
  socklen_t errorLength = sizeof(error);
  ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &errorLength);
  if (error != 0) {
    return VStatus::Error(std::strerror(error));
  }
  return socket;
}

// The name without its braces, as filters list macros either way.
std::string_view BareMacroName(std::string_view name) {
  // Example: "{daemon_name}" gives "daemon_name", "j" stays "j", and "{}" (size 2) stays as is.
  if (name.size() > 2 && name.front() == '{' && name.back() == '}') {
    return name.substr(1, name.size() - 2);
  }
  return name;
}

// Walks a space- or comma-separated list and compares bare names, so "{i}" matches "i". Example:
// for list "j, {daemon_name}" and name "daemon_name", the token "j" fails, ", " is skipped, and
// the last token (end is npos) matches.
bool ListHasMacro(std::string_view list, std::string_view name) {
  const std::string_view bare = BareMacroName(name);
  while (!list.empty()) {
    const std::size_t start = list.find_first_not_of(" ,");
    if (start == std::string_view::npos) {
      return false;
    }
    list.remove_prefix(start);
    const std::size_t end = list.find_first_of(" ,");
    if (BareMacroName(list.substr(0, end)) == bare) {
      return true;
    }
    // When there is no separator, the whole rest is dropped, so the loop ends after the last
    // token.
    list.remove_prefix(end == std::string_view::npos ? list.size() : end);
  }
  return false;
}

// The negotiated action a change needs.
std::uint32_t ActionOf(VMilterReply::Kind kind) {
  using Kind = VMilterReply::Kind;
  // A kind with no case yields 0, so endOfMessage fails any such non-final reply as not
  // negotiated. An added recipient passes if either recipient-adding bit was negotiated.
  switch (kind) {
    case Kind::kAddHeader:
      return kMilterAddHeaders;
    case Kind::kInsertHeader:
    case Kind::kChangeHeader:
      return kMilterChangeHeaders;
    case Kind::kChangeFrom:
      return kMilterChangeFrom;
    case Kind::kAddRecipient:
      return kMilterAddRecipient | kMilterAddRecipientWithArgs;
    case Kind::kDeleteRecipient:
      return kMilterDeleteRecipient;
    case Kind::kReplaceBody:
      return kMilterChangeBody;
    case Kind::kQuarantine:
      return kMilterQuarantine;
    default:
      return 0;
  }
}

}  // namespace

// Budgets are checked in order: bytes, then recipients, then header changes. The first that does
// not fit returns at once, though the earlier budgets have already been charged. Example: with 100
// bytes left, a change costing 40 leaves 60, and a next one costing 70 fails and leaves 0.
VStatus VMilterChangeLimits::take(const VMilterReply& change) {
  using Kind = VMilterReply::Kind;
  // A cost that does not fit zeroes the budget, so every later change with a non-zero cost fails
  // as well.
  const auto spend = [](std::uint64_t& left, std::uint64_t cost) {
    const bool fits = cost <= left;
    left = fits ? left - cost : 0;
    return fits;
  };
  if (!spend(bytes, MilterChangeCost(change))) {
    return VStatus::Error("the filter's changes pass the message size limit");
  }
  if (change.kind == Kind::kAddRecipient && !spend(recipients, 1)) {
    return VStatus::Error("the filter adds more recipients than allowed");
  }
  const bool headerChange = change.kind == Kind::kAddHeader || change.kind == Kind::kInsertHeader ||
                            change.kind == Kind::kChangeHeader;
  if (headerChange && !spend(headerChanges, 1)) {
    return VStatus::Error("the filter makes more header changes than allowed");
  }
  return VStatus::OK();
}

VMilter::~VMilter() {
  quit();
}

// An open socket is always a negotiated one, because every failure path closes it. So this returns
// OK without talking to the filter.
VStatus VMilter::open() {
  if (socket_.isOpen()) {
    return VStatus::OK();
  }
  // One deadline covers both connecting and negotiating: the connect time-out (30 s by default)
  // bounds the two together.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(config_.connectTimeOut);
  VStatus status = connectSocket(deadline);
  if (status.ok()) {
    status = negotiate(deadline);
  }
  // Closing here means a connected but unnegotiated socket is never reused, and isOpen keeps
  // meaning "negotiated".
  if (!status.ok()) {
    socket_.close();
    lastError_ = status.text();
  }
  return status;
}

VStatus VMilter::connectSocket(Clock::time_point deadline) {
  VResult<std::vector<VEndpoint>> endpoints = ResolveFilterAddress(config_.address);
  if (!endpoints.ok()) {
    return endpoints.status();
  }
  // A name may stand for several addresses (localhost: ::1 and 127.0.0.1): the first that
  // takes the connection wins.
  VStatus status = VStatus::Error("no address");
  for (const VEndpoint& endpoint : endpoints.value()) {
    VResult<VSocket> socket = ConnectEndpoint(endpoint, deadline);
    if (socket.ok()) {
      // Drops any partial packet state left over from an earlier connection.
      socket_ = std::move(socket.value());
      reader_.reset();
      return VStatus::OK();
    }
    // Only the last endpoint's error goes into the message.
    status = socket.status();
  }
  return VStatus::Error("failed to connect to the filter " + config_.address + ": " +
                        status.text());
}

// Offers every action and every offered step, then requires an 'O' packet in answer. options_
// changes only once the reply has parsed and asks for nothing outside the offer, so a refused
// negotiation leaves the old options alone.
VStatus VMilter::negotiate(Clock::time_point deadline) {
  VStatus status = send(VMilterCommand::kNegotiate,
                        EncodeMilterNegotiation(kMilterAllActions, kMilterOfferedSteps), deadline);
  if (status.ok()) {
    status = readPacket(deadline);
  }
  if (!status.ok()) {
    return status;
  }
  if (reader_.command() != 'O') {
    return VStatus::Error("the filter did not answer the negotiation");
  }
  VResult<VMilterOptions> options = ParseMilterNegotiation(reader_.data());
  // The reader is cleared after parsing, so the next readPacket starts from an empty packet.
  reader_.reset();
  if (!options.ok()) {
    return options.status();
  }
  // A filter asking for an action or step not offered cannot work with this server.
  if ((options.value().actions & ~kMilterAllActions) != 0 ||
      (options.value().steps & ~kMilterOfferedSteps) != 0) {
    return VStatus::Error("the filter asks for options the server does not offer");
  }
  options_ = std::move(options.value());
  return VStatus::OK();
}

// The whole packet is encoded first, and partial writes are resumed at `sent`. MSG_NOSIGNAL makes
// a peer that has gone away an EPIPE error rather than a SIGPIPE to the process.
VStatus VMilter::send(VMilterCommand command, std::string_view data, Clock::time_point deadline) {
  const std::string packet = EncodeMilterPacket(static_cast<char>(command), data);
  std::size_t sent = 0;
  while (sent < packet.size()) {
    const ssize_t n =
        ::send(socket_.get(), packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A full socket buffer waits for writability under the same deadline, so a filter that stops
    // reading cannot stall the session.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(socket_.get(), POLLOUT, deadline)) {
        return VStatus::Error("timed out writing to the filter");
      }
      continue;
    }
    return VStatus::Error(std::string("the filter closed the connection: ") + std::strerror(errno));
  }
  return VStatus::OK();
}

// Works in two steps. A one-byte peek first tells end of file (0) from data. A larger peek then
// lets the reader decide how much belongs to the current packet, and exactly that much is
// consumed. Any following packet stays in the socket for the next call.
VStatus VMilter::readPacket(Clock::time_point deadline) {
  reader_.reset();
  char buffer[8192];
  while (!reader_.complete()) {
    // Read only what the current packet needs, so no byte of the next one is lost.
    if (!WaitFor(socket_.get(), POLLIN, deadline)) {
      return VStatus::Error("timed out waiting for the filter");
    }
    const ssize_t n = ::recv(socket_.get(), buffer, 1, MSG_PEEK);
    if (n == 0) {
      return VStatus::Error("the filter closed the connection");
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return VStatus::Error(std::string("reading from the filter failed: ") + std::strerror(errno));
    }
    // A failed or empty second peek goes around the loop again, where poll and the one-byte peek
    // decide what happened.
    const ssize_t got = ::recv(socket_.get(), buffer, sizeof(buffer), MSG_PEEK);
    if (got <= 0) {
      continue;
    }
    // Example: 12 bytes waiting, 5 of them ending this packet. feed returns 5, recv consumes 5,
    // and the other 7 wait in the socket for the next packet.
    const std::size_t taken = reader_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (::recv(socket_.get(), buffer, taken, 0) != static_cast<ssize_t>(taken)) {
      return VStatus::Error("reading from the filter failed");
    }
    // Checked after the bytes are consumed, so a packet of impossible length fails the read
    // instead of being waited for.
    if (reader_.broken()) {
      return VStatus::Error("the filter sent a packet of impossible length");
    }
  }
  return VStatus::OK();
}

// Every packet is read against the same deadline.
VResult<VMilterReply> VMilter::readReply(Clock::time_point deadline) {
  while (true) {
    const VStatus status = readPacket(deadline);
    if (!status.ok()) {
      return status;
    }
    VResult<VMilterReply> reply = ParseMilterReply(reader_.command(), reader_.data());
    reader_.reset();
    // A parse failure or any reply other than progress ends the loop. Progress packets are dropped
    // and reading goes on.
    if (!reply.ok() || reply.value().kind != VMilterReply::Kind::kProgress) {
      return reply;
    }
  }
}

// macroLists is indexed by stage. A stage with no list sends every macro given, while a list that
// matches none of them sends no macro packet at all. The macro packet carries the stage's own
// command.
VStatus VMilter::sendMacros(VMilterCommand command, VMilterStage stage, const VMilterMacros& macros,
                            Clock::time_point deadline) {
  const std::optional<std::string>& wanted = options_.macroLists[static_cast<std::size_t>(stage)];
  VMilterMacros sent;
  for (const auto& macro : macros) {
    if (!wanted || ListHasMacro(*wanted, macro.first)) {
      sent.push_back(macro);
    }
  }
  if (sent.empty()) {
    return VStatus::OK();
  }
  return send(VMilterCommand::kMacro, EncodeMilterMacros(command, sent), deadline);
}

// Every failure ends here. The socket is closed so the next use reconnects. verdict.failed lets
// callers tell the default action from a real answer.
VMilterVerdict VMilter::fail(std::string reason) {
  lastError_ = std::move(reason);
  socket_.close();
  VMilterVerdict verdict;
  verdict.failed = true;
  switch (config_.defaultAction) {
    case VMilterDefault::kAccept:
      verdict.kind = VMilterVerdict::Kind::kAccept;
      break;
    case VMilterDefault::kReject:
      verdict.kind = VMilterVerdict::Kind::kReject;
      break;
    case VMilterDefault::kTempFail:
      verdict.kind = VMilterVerdict::Kind::kTempFail;
      break;
  }
  return verdict;
}

// Maps a reply to a verdict. Change replies (the default case) are only valid at the end of the
// message, so they fail the filter here.
VMilterVerdict VMilter::verdictOf(const VMilterReply& reply, bool bodyStep) {
  using Kind = VMilterReply::Kind;
  VMilterVerdict verdict;
  switch (reply.kind) {
    case Kind::kContinue:
      verdict.kind = VMilterVerdict::Kind::kContinue;
      break;
    case Kind::kAccept:
      verdict.kind = VMilterVerdict::Kind::kAccept;
      break;
    case Kind::kReject:
      verdict.kind = VMilterVerdict::Kind::kReject;
      break;
    case Kind::kTempFail:
      verdict.kind = VMilterVerdict::Kind::kTempFail;
      break;
    case Kind::kDiscard:
      verdict.kind = VMilterVerdict::Kind::kDiscard;
      break;
    case Kind::kReplyCode:
      // Example: "451 4.7.1 Try later" gives a tempfail and "550 5.7.1 Refused" a reject. Either
      // way the text is kept for the SMTP reply.
      verdict.kind =
          reply.text[0] == '4' ? VMilterVerdict::Kind::kTempFail : VMilterVerdict::Kind::kReject;
      verdict.reply = reply.text;
      break;
    case Kind::kSkip:
      // Skip is accepted only from a body chunk, and only when the skip step was negotiated.
      if (!bodyStep || (options_.steps & kMilterSkip) == 0) {
        return fail("the filter answered skip out of place");
      }
      verdict.kind = VMilterVerdict::Kind::kSkip;
      break;
    case Kind::kShutdown:
    case Kind::kConnectionFail:
      return fail("the filter is shutting down");
    default:
      return fail("the filter changed the message before its end");
  }
  return verdict;
}

// The order is: open, then the stage's macros, then the skip check, then the command, then the
// no-reply check, then the reply. Macros still go for a stage the filter skips. A single
// command-time-out deadline covers the macros, the command and the reply. A returned {} is a
// plain, non-failed continue.
VMilterVerdict VMilter::step(VMilterCommand command, std::string_view data, std::uint32_t skipBit,
                             std::uint32_t noReplyBit, VMilterStage stage,
                             const VMilterMacros* macros, bool bodyStep) {
  const VStatus opened = open();
  if (!opened.ok()) {
    return fail(opened.text());
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(config_.commandTimeOut);
  if (macros != nullptr) {
    const VStatus sent = sendMacros(command, stage, *macros, deadline);
    if (!sent.ok()) {
      return fail(sent.text());
    }
  }
  if ((options_.steps & skipBit) != 0) {
    return {};
  }
  const VStatus sent = send(command, data, deadline);
  if (!sent.ok()) {
    return fail(sent.text());
  }
  if ((options_.steps & noReplyBit) != 0) {
    return {};
  }
  VResult<VMilterReply> reply = readReply(deadline);
  if (!reply.ok()) {
    return fail(reply.status().text());
  }
  return verdictOf(reply.value(), bodyStep);
}

VMilterVerdict VMilter::connect(const VMilterMacros& macros, std::string_view hostName, char family,
                                std::uint16_t port, std::string_view address) {
  return step(VMilterCommand::kConnect, EncodeMilterConnect(hostName, family, port, address),
              kMilterNoConnect, kMilterNoReplyConnect, VMilterStage::kConnect, &macros);
}

VMilterVerdict VMilter::helo(const VMilterMacros& macros, std::string_view name) {
  return step(VMilterCommand::kHelo, EncodeMilterStrings({std::string(name)}), kMilterNoHelo,
              kMilterNoReplyHelo, VMilterStage::kHelo, &macros);
}

VMilterVerdict VMilter::mail(const VMilterMacros& macros, const std::vector<std::string>& args) {
  return step(VMilterCommand::kMail, EncodeMilterStrings(args), kMilterNoMail, kMilterNoReplyMail,
              VMilterStage::kMail, &macros);
}

VMilterVerdict VMilter::recipient(const VMilterMacros& macros,
                                  const std::vector<std::string>& args) {
  return step(VMilterCommand::kRecipient, EncodeMilterStrings(args), kMilterNoRecipient,
              kMilterNoReplyRecipient, VMilterStage::kRecipient, &macros);
}

VMilterVerdict VMilter::data(const VMilterMacros& macros) {
  return step(VMilterCommand::kData, {}, kMilterNoData, kMilterNoReplyData, VMilterStage::kData,
              &macros);
}

VMilterVerdict VMilter::header(std::string_view name, std::string_view value) {
  std::string_view sent = value;
  // Only one blank is removed: " text" becomes "text", but "  x" becomes " x".
  if ((options_.steps & kMilterHeaderLeadingSpace) == 0 && sent.starts_with(' ')) {
    sent.remove_prefix(1);
  }
  return step(VMilterCommand::kHeader, EncodeMilterHeader(name, sent), kMilterNoHeaders,
              kMilterNoReplyHeader, VMilterStage::kEndOfHeaders, nullptr);
}

VMilterVerdict VMilter::endOfHeaders(const VMilterMacros& macros) {
  return step(VMilterCommand::kEndOfHeaders, {}, kMilterNoEndOfHeaders, kMilterNoReplyEndOfHeaders,
              VMilterStage::kEndOfHeaders, &macros);
}

// The only stage that passes bodyStep as true, so it is the only one where a skip reply is valid.
// Its nullptr means no macro packet is sent.
VMilterVerdict VMilter::body(std::string_view chunk) {
  return step(VMilterCommand::kBody, chunk, kMilterNoBody, kMilterNoReplyBody,
              VMilterStage::kEndOfMessage, nullptr, true);
}

// Mirrors step, but reads replies in a loop until a final one arrives. The end-of-message time-out
// gives one deadline for the whole exchange. Each change must be a negotiated action, pass
// CheckMilterChange and fit the budget before it is appended. A failure leaves the changes already
// appended in `changes`.
VMilterVerdict VMilter::endOfMessage(const VMilterMacros& macros,
                                     std::vector<VMilterReply>& changes,
                                     const VMilterChangeLimits& limits) {
  const VStatus opened = open();
  if (!opened.ok()) {
    return fail(opened.text());
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(config_.endTimeOut);
  VStatus sent =
      sendMacros(VMilterCommand::kEndOfMessage, VMilterStage::kEndOfMessage, macros, deadline);
  if (sent.ok()) {
    sent = send(VMilterCommand::kEndOfMessage, {}, deadline);
  }
  if (!sent.ok()) {
    return fail(sent.text());
  }
  // A working copy, so the caller's limits stay as passed.
  VMilterChangeLimits left = limits;
  while (true) {
    VResult<VMilterReply> reply = readReply(deadline);
    if (!reply.ok()) {
      return fail(reply.status().text());
    }
    VMilterReply& answer = reply.value();
    // Skip is only valid from a body chunk; as the final answer here it fails the filter.
    if (answer.isFinal()) {
      if (answer.kind == VMilterReply::Kind::kSkip) {
        return fail("the filter answered skip to the end of the message");
      }
      return verdictOf(answer, false);
    }
    if ((options_.actions & ActionOf(answer.kind)) == 0) {
      return fail("the filter made a change it did not negotiate");
    }
    if (const VStatus allowed = CheckMilterChange(answer); !allowed.ok()) {
      return fail(allowed.text());
    }
    if (const VStatus fits = left.take(answer); !fits.ok()) {
      return fail(fits.text());
    }
    changes.push_back(std::move(answer));
  }
}

// No reply is read, since the filter keeps the connection for the next message. The socket is
// closed only when the send fails.
void VMilter::abort() {
  if (socket_.isOpen()) {
    const VStatus sent = send(VMilterCommand::kAbort, {},
                              Clock::now() + std::chrono::seconds(config_.commandTimeOut));
    if (!sent.ok()) {
      lastError_ = sent.text();
      socket_.close();
    }
  }
}

// The one-second deadline keeps shutdown short. The send result is ignored because the socket is
// closed either way.
void VMilter::quit() {
  if (socket_.isOpen()) {
    (void)send(VMilterCommand::kQuit, {}, Clock::now() + std::chrono::seconds(1));
    socket_.close();
  }
}

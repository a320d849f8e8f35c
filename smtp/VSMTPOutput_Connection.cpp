// Finding the relays of a host and connecting to one that answers with an SMTP greeting.

#include "smtp/VSMTPOutput.h"

#include <mutex>

#include "auth/VIPLists.h"
#include "core/VUtilities_Address.h"
#include "dns/VDNR.h"
#include "net/VSocketAddress.h"
#include "net/VTCP.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPOutput_private.h"

namespace {

constexpr std::string_view tHostReport = "host ^2: ^4";
constexpr std::string_view tRelayReport = "host ^2 relay ^5: ^4";
constexpr std::string_view tMXLoopReport = "DNS Loop: host ^2 MX-record ^5 points back to us";
constexpr std::string_view tALoopReport = "DNS Loop: host ^2 A-record points back to us";

constexpr std::string_view tNoIPAddress = "no IP address for the host";
constexpr std::string_view tFailedToConnectHost = "failed to connect to the host";
constexpr std::string_view tNoRelays = "no relays found";
constexpr std::string_view tBadAddressLiteral = "bad IP address format";
constexpr std::string_view tIPv6OnlyHost =
    "the host has IPv6 addresses only, and RelayAddressOrder is \"IPv4 only\"";

std::string_view WithoutBrackets(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name.remove_prefix(1);
    name.remove_suffix(1);
  }
  return name;
}

// The address an address literal names: the mail form ("[192.0.2.1]", "[IPv6:2001:db8::1]"),
// or an IPv6 address in plain brackets as an administrator may write a relay host.
std::optional<VIPAddress> LiteralAddress(std::string_view name) {
  if (std::optional<VIPAddress> address = VIPAddress::ParseLiteral(name)) {
    return address;
  }
  return VIPAddress::Parse(WithoutBrackets(name));
}

// How log lines name a relay's address: "[192.0.2.1]", "[2001:db8::1]".
std::string LogName(const VIPAddress& address) {
  return "[" + address.text() + "]";
}

}  // namespace

std::optional<VSMTPError> VSMTPOutput::openMailConnection() {
  relayPort_ = static_cast<std::uint16_t>(OutputSettings().relayPort.load());
  if (isWakeupChannel_) {
    return connectToNamedHost(theHost_->name);
  }
  if (smtp_.viaFixedServer()) {
    // Every message goes to the smart host, whatever host it was queued for.
    return connectToNamedHost(smtp_.foreignServerName());
  }
  if (!theHost_->name.empty() && theHost_->name.front() == '[') {
    return connectToNamedHost(theHost_->name);
  }
  return connectThroughMXRecords();
}

// A name given by the administrator ("host" or "host:port") or an address literal: its own
// addresses, no MX lookup.
std::optional<VSMTPError> VSMTPOutput::connectToNamedHost(std::string_view name) {
  const auto hostAndPort = SplitHostAndPort(name, relayPort_);
  if (!hostAndPort) {
    return VSMTPError{reportFor(tHostReport, tNoIPAddress), false, false};
  }
  relayPort_ = hostAndPort->second;
  chooseRelayPolicy(hostAndPort->first);
  if (std::optional<std::string> error = searchRelay(hostAndPort->first)) {
    return VSMTPError{reportFor(tHostReport, *error), *error == tHostNameUnknown, false};
  }
  if (std::optional<std::string> error = tryConnect()) {
    return VSMTPError{reportFor(tHostReport, *error), false, false};
  }
  return std::nullopt;
}

std::optional<VSMTPError> VSMTPOutput::connectThroughMXRecords() {
  const std::string& hostName = theHost_->name;
  VResult<dnsMXSearchResult> found = VDNR::searchMXRecords(hostName);
  if (found.ok() && found.value().nRelays() > 0) {
    dnsMXSearchResult& records = found.value();
    auto nameAt = [&records](std::size_t i) -> std::string_view {
      return i < records.relays.size() ? std::string_view(records.relays[i].hostName) : "";
    };
    log(kLogAllInfo, "%d relay(s) found:%s %s %s", static_cast<int>(records.nRelays()), nameAt(0),
        nameAt(1), nameAt(2));
    std::string lastError;
    bool mostPreferred = true;
    bool triedOne = false;  // false while the policy has ruled out every relay
    while (std::optional<std::string> relay = FindHighestMXRecord(records)) {
      if (!relayAllowedByPolicy(*relay)) {
        // RFC 8461 4.1: under an enforced policy, an MX host it does not name is never tried.
        log(kLogProblems, "relay '%s' is not named by the MTA-STS policy: not tried", *relay);
        continue;
      }
      triedOne = true;
      chooseRelayPolicy(*relay);
      std::optional<std::string> error = searchRelay(*relay);
      if (!error) {
        const std::shared_ptr<const relayInfo> info = theHost_->relay;
        if (isOurselves(info->addresses, relayPort_)) {
          if (mostPreferred) {
            log(kLogFailures, "DNS Loop: the highest relay '%s' has our IP address %s", *relay,
                LogName(info->addresses.front()));
            return VSMTPError{reportFor(tMXLoopReport), true, false};
          }
          break;  // relays less preferred than ourselves are never used
        }
        error = chooseDANEPolicy(*relay);
        if (!error) {
          error = tryConnect();
        }
        if (!error) {
          return std::nullopt;
        }
      }
      lastError = *error;
      mostPreferred = false;
    }
    if (!triedOne) {
      return VSMTPError{noPolicyRelayReport(), false, false};
    }
    return VSMTPError{reportFor(tRelayReport, lastError.empty() ? tNoRelays : lastError), false,
                      false};
  }
  const std::string mxError = found.ok() ? std::string(tNoRelays) : found.status().text();
  log(kLogLowLevel, "failed to find relays: %s", mxError);
  if (!MeansNoMXRecord(mxError)) {
    // A time-out or a server failure says nothing about the host: try again later.
    return VSMTPError{reportFor(tHostReport, mxError), false, false};
  }
  if (!relayAllowedByPolicy(hostName)) {
    return VSMTPError{noPolicyRelayReport(), false, false};
  }
  chooseRelayPolicy(hostName);
  if (std::optional<std::string> error = searchRelay(hostName)) {
    return VSMTPError{reportFor(tHostReport, *error), *error == tHostNameUnknown, false};
  }
  const std::shared_ptr<const relayInfo> info = theHost_->relay;
  if (isOurselves(info->addresses, relayPort_)) {
    log(kLogFailures, "DNS Loop: '%s' has our IP address %s", hostName,
        LogName(info->addresses.front()));
    return VSMTPError{reportFor(tALoopReport), true, false};
  }
  if (std::optional<std::string> error = chooseDANEPolicy(hostName)) {
    return VSMTPError{reportFor(tHostReport, *error), false, false};
  }
  if (std::optional<std::string> error = tryConnect()) {
    return VSMTPError{reportFor(tHostReport, *error), false, false};
  }
  return std::nullopt;
}

std::optional<std::string> VSMTPOutput::searchRelay(std::string_view relayName) {
  const std::string_view given = relayName.substr(0, kRelayNameMax);
  const VRelayAddressOrder order = OutputSettings().relayAddressOrder.load();
  auto info = std::make_shared<relayInfo>();
  info->name = std::string(WithoutBrackets(given));
  info->port = relayPort_;
  VResult<std::vector<VIPAddress>> found = VStatus::Error(std::string(tBadAddressLiteral));
  if (given.starts_with('[')) {
    // An address literal is reached directly, with no lookup.
    if (std::optional<VIPAddress> address = LiteralAddress(given)) {
      info->name = address->text();
      found = std::vector<VIPAddress>{*address};
    }
  } else {
    log(kLogAllInfo, "resolving '%s'", info->name);
    found = VDNR::searchIPAddresses(info->name, kRelayAddressesMax,
                                    order != VRelayAddressOrder::kIPv4Only);
  }
  std::optional<std::string> error;
  if (found.ok()) {
    info->addresses = OrderRelayAddresses(found.value(), order);
    if (info->addresses.empty()) {
      error = std::string(tIPv6OnlyHost);
    }
  } else {
    error = found.status().text();
    if (order == VRelayAddressOrder::kIPv4Only && !given.starts_with('[') &&
        *error == "no DNS A-data returned") {
      // Say why the host cannot be reached, rather than that it has no address at all.
      VResult<std::vector<VIPv6Address>> six = VDNR::searchAddress6(info->name, 1);
      if (six.ok() && !six.value().empty()) {
        error = std::string(tIPv6OnlyHost);
      }
    }
  }
  if (std::shared_ptr<VSMTPOutputState> state = OutputState()) {
    std::lock_guard<VLock> guard(state->channelsLock);
    theHost_->relay = info;
  }
  if (error) {
    log(kLogProblems, "failed to resolve '%s':%s", info->name, *error);
  }
  return error;
}

bool VSMTPOutput::isOurselves(const std::vector<VIPAddress>& addresses, std::uint16_t port) const {
  VListener* listener = smtp_.listener();
  if (listener == nullptr || listener->portNumber() != port) {
    return false;  // a server on another port of this machine is someone else
  }
  const std::optional<VIPAddress> bound = listener->address();
  for (const VIPAddress& address : addresses) {
    const bool local = address.isLoopback() || VIPLists::isLocalIPAddress(address);
    if (local && (!bound || bound->isUnspecified() || *bound == address)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> VSMTPOutput::tryConnect() {
  std::shared_ptr<const relayInfo> info;
  if (std::shared_ptr<VSMTPOutputState> state = OutputState()) {
    std::lock_guard<VLock> guard(state->channelsLock);
    info = theHost_->relay;
  }
  if (!info || info->addresses.empty()) {
    return std::string(tNoIPAddress);
  }
  relayPort_ = info->port;
  std::string error;
  for (const VIPAddress& address : info->addresses) {
    if (abortRequested()) {
      return std::string(tFailedToConnectHost);
    }
    remoteAddress_ = address;
    log(kLogLowLevel, "connecting to %s", LogName(address));
    VSocket socket;
    if (!ConnectSocket(socket, address, info->port, OutputSettings().connectTimeout.load()).ok()) {
      log(kLogProblems, "failed to connect to %s %s", info->name, LogName(address));
      error = tFailedToConnectHost;
      continue;
    }
    // The end of a message is a short write after full blocks; it must not wait for the
    // relay's delayed acknowledgement (about 40 ms a message).
    SetNoDelay(socket.get());
    const std::optional<VAddressAndPort> local = GetLocalEnd(socket.get());
    localAddress_ = local ? local->address : VIPAddress();
    setSocket(std::move(socket));
    inReadBuffer_ = readBufferScan_ = 0;
    std::optional<std::string> greeting = readGreeting();
    if (!greeting) {
      log(kLogLowLevel, "connected to %s %s%s", info->name, LogName(address),
          extendedService_ ? ", EMSTP" : "");
      return std::nullopt;
    }
    error = *greeting;
    ioSocket_.close();
  }
  return error;
}

std::optional<std::string> VSMTPOutput::readGreeting() {
  extendedService_ = false;
  if (readResponseLines(VReplyWait::kGreeting)) {
    return std::nullopt;
  }
  if (replyFault_.empty()) {
    log(kLogProblems, "no prompt at %s %s", theHost_->name, remoteAddress_.literal());
    return std::string(tNoPrompt);
  }
  return replyFault_;
}

bool VSMTPOutput::GreetingAnnouncesESMTP(std::string_view line) {
  // "ESMTP" must be followed by at least two more characters, so that a greeting merely
  // ending in the word is not taken for the announcement.
  constexpr std::size_t kCodeLength = 3;
  constexpr std::string_view kWord = "ESMTP";
  for (std::size_t i = kCodeLength; i + kWord.size() + 2 <= line.size(); ++i) {
    if (line.compare(i, kWord.size(), kWord) == 0) {
      return true;
    }
  }
  return false;
}

// A listener behind a load balancer: the trusted proxies whose connections start with a
// PROXY protocol header, and the time the header may take. The header itself is read by the
// session (VStream_Proxy.cpp); the acceptor only closes connections from anywhere else.

#include "net/VListener.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

std::optional<std::vector<VIPNetwork>> VListener::ParseProxyList(std::string_view text) {
  std::vector<VIPNetwork> proxies;
  constexpr std::string_view kSeparators = ", \t\r\n";
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) {
      break;
    }
    text.remove_prefix(start);
    const std::string_view entry = text.substr(0, text.find_first_of(kSeparators));
    text.remove_prefix(entry.size());
    const std::optional<VIPNetwork> network = VIPNetwork::Parse(entry);
    if (!network) {
      return std::nullopt;
    }
    proxies.push_back(*network);
  }
  return proxies;
}

std::optional<std::vector<VIPNetwork>> VListener::ParseProxyList(const VSettingsValue* value) {
  // A missing setting means no trusted proxies. This is an empty list, not a failure.
  if (value == nullptr) {
    return std::vector<VIPNetwork>{};
  }
  if (const std::string* text = value->asString()) {
    return ParseProxyList(*text);
  }
  // Apart from a string, only an array is accepted. In it, each entry must be a string that parses
  // to a network, or the whole list fails.
  const VSettingsArray* array = value->asArray();
  if (array == nullptr) {
    return std::nullopt;
  }
  std::vector<VIPNetwork> proxies;
  for (const VSettingsValue& entry : *array) {
    const std::string* text = entry.asString();
    const std::optional<VIPNetwork> network =
        text != nullptr ? VIPNetwork::Parse(*text) : std::nullopt;
    if (!network) {
      return std::nullopt;
    }
    proxies.push_back(*network);
  }
  return proxies;
}

bool VListener::ReadProxySettings(const VSettings& settings, std::vector<VIPNetwork>& proxies,
                                  std::int32_t& timeOut) {
  // A list that does not parse stops here and leaves both outputs untouched.
  std::optional<std::vector<VIPNetwork>> parsed = ParseProxyList(settings.find(keyProxyProtocol));
  if (!parsed) {
    return false;
  }
  proxies = std::move(*parsed);
  // The default is set first so that getTimeDelta starts from it. The result is whatever
  // getTimeDelta returns.
  timeOut = kDefaultProxyTimeOut;
  return settings.getTimeDelta(timeOut, ruleProxyProtocolTimeOut);
}

std::vector<VIPNetwork> VListener::trustedProxies() const {
  // The copy is taken under proxyLock_ so that a caller never sees a list halfway through being
  // replaced by setProxyProtocol.
  std::lock_guard<std::mutex> guard(proxyLock_);
  return proxies_;
}

std::int32_t VListener::proxyTimeOut() const {
  std::lock_guard<std::mutex> guard(proxyLock_);
  return proxyTimeOut_;
}

void VListener::setProxyProtocol(std::vector<VIPNetwork> proxies, std::int32_t timeOutSeconds) {
  // The time-out is held to 1..kMaxProxyTimeOut, so 0 becomes 1.
  timeOutSeconds = std::clamp(timeOutSeconds, 1, kMaxProxyTimeOut);
  const bool on = !proxies.empty();
  {
    std::lock_guard<std::mutex> guard(proxyLock_);
    proxies_ = std::move(proxies);
    proxyTimeOut_ = timeOutSeconds;
  }
  // With no proxies the dispatcher gets 0 ms, which marks header waiting as off. This call is made
  // after the lock is released.
  dispatcher_->setProxyHeaderTimeOut(on ? std::chrono::seconds(timeOutSeconds)
                                        : std::chrono::milliseconds(0));
}

void VListener::addProxySettings(VSettings& settings) const {
  std::lock_guard<std::mutex> guard(proxyLock_);
  if (proxies_.empty()) {
    return;
  }
  VSettingsArray list;
  for (const VIPNetwork& network : proxies_) {
    list.emplace_back(network.text());
  }
  settings.addArray(std::move(list), keyProxyProtocol);
  // Only a time-out other than the default is written back.
  if (proxyTimeOut_ != kDefaultProxyTimeOut) {
    settings.addInt(proxyTimeOut_, keyProxyProtocolTimeOut);
  }
}

bool VListener::admitsProxyPeer(const VIPAddress& peer) const {
  std::lock_guard<std::mutex> guard(proxyLock_);
  // With no proxies configured, every peer is admitted. Otherwise the peer must lie inside one of
  // the listed networks.
  if (proxies_.empty()) {
    return true;
  }
  return std::any_of(proxies_.begin(), proxies_.end(),
                     [&peer](const VIPNetwork& network) { return network.contains(peer); });
}

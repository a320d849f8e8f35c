// "VIPLists (LocalAddress)": whether an address of either family is one of this machine's, for
// the delivery loop check. IPv4 goes through the list of local addresses; IPv6 is loopback or
// an address of one of the machine's interfaces.

#include "net/VIPLists.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace {

bool IsInterfaceAddress(const VIPAddress& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) {
      continue;
    }
    const auto* six = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    VIPAddress::Bytes bytes{};
    std::memcpy(bytes.data(), &six->sin6_addr, bytes.size());
    found = VIPAddress::FromIPv6(bytes) == address;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

bool VIPLists::isLocalIPAddress(const VIPAddress& address) {
  if (address.isIPv4()) {
    return isLocalIPAddress(address.ipv4());
  }
  return address.isUnspecified() || address.isLoopback() || IsInterfaceAddress(address);
}

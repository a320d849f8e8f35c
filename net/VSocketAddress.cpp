/*
 * Converts between VIPAddress plus a port and the system's sockaddr structures. From fills a
 * sockaddr_storage for the address's family with the port in network byte order and records its
 * length. ReadSocketAddress goes the other way after checking family and length. GetLocalEnd and
 * GetRemoteEnd fetch a socket's ends with getsockname or getpeername and decode them through
 * ReadSocketAddress.
 */
#include "net/VSocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

VSocketAddress VSocketAddress::From(const VIPAddress& address, std::uint16_t port) {
  VSocketAddress result;
  if (address.isIPv6()) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(in6.sin6_addr.s6_addr, address.bytes().data(), 16);
    std::memcpy(&result.storage, &in6, sizeof in6);
    result.length = sizeof in6;
  } else {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    // ipv4() is an integer converted with htonl, and ReadSocketAddress applies ntohl in the other
    // direction.
    in4.sin_addr.s_addr = htonl(address.ipv4());
    std::memcpy(&result.storage, &in4, sizeof in4);
    result.length = sizeof in4;
  }
  return result;
}

std::optional<VAddressAndPort> ReadSocketAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr) {
    return std::nullopt;
  }
  // The length is checked before the copy, so a truncated structure is never read past its end;
  // memcpy also avoids reading through a misaligned cast.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in4{};
    std::memcpy(&in4, address, sizeof in4);
    return VAddressAndPort{VIPAddress::FromIPv4(ntohl(in4.sin_addr.s_addr)), ntohs(in4.sin_port)};
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    VIPAddress::Bytes bytes{};
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
    return VAddressAndPort{VIPAddress::FromIPv6(bytes), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

std::optional<VAddressAndPort> GetLocalEnd(int socket) {
  sockaddr_storage storage{};
  // The length goes in as the storage size and comes back as what the call filled, which
  // ReadSocketAddress checks.
  socklen_t length = sizeof storage;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  return ReadSocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

std::optional<VAddressAndPort> GetRemoteEnd(int socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  return ReadSocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

#pragma once
// Between the address type the server passes around and the system's socket address
// structures, for either family.

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "core/VIPAddress.h"

struct VSocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static VSocketAddress From(const VIPAddress& address, std::uint16_t port);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

struct VAddressAndPort {
  VIPAddress address;
  std::uint16_t port = 0;
};

// The address and port of an AF_INET or AF_INET6 structure (an IPv4-mapped IPv6 address turns
// into its IPv4 address); nothing for any other family or a short length.
std::optional<VAddressAndPort> ReadSocketAddress(const sockaddr* address, socklen_t length);

// The local and the remote end of a connected or bound socket.
std::optional<VAddressAndPort> GetLocalEnd(int socket);
std::optional<VAddressAndPort> GetRemoteEnd(int socket);

#pragma once
// The TCP socket functions of the listeners and of the outgoing connections, IPv4 and IPv6.
// Addresses and ports are in host order. Error texts are the ones logged by the callers.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/VIPAddress.h"
#include "core/VStatus.h"
#include "net/VSocket.h"

inline constexpr const char* tFailedToCreateSocket = "failed to create a socket";
inline constexpr const char* tFailedToBindPort = "failed to bind the port";
inline constexpr const char* tListenCallFailed = "the 'listen' system call failed";
inline constexpr const char* tFailedToConnect = "failed to connect";

inline constexpr std::uint32_t kLoopbackIPAddress = 0x7F000001;  // 127.0.0.1
// The smallest listen backlog; a listener's backlog follows its channel limit above this.
inline constexpr int kListenBacklog = 15;
inline constexpr int kDefaultConnectTimeOut = 60;  // seconds

// Prepares the socket layer once per process (broken pipes must not end the process).
void InitTCP();

// A TCP socket bound to `address`:`port` (port 0 picks a free one) and listening with a
// backlog of `backlog` (kListenBacklog unless given). SO_REUSEADDR is set so a restart does not
// wait for TIME_WAIT to pass. On failure `out` is left closed and the error is the step that failed
// and the system's reason, e.g. "failed to bind the port: Address already in use". The address may
// be of either family: "::" takes IPv4 clients too where the system allows (IPV6_V6ONLY off); any
// other IPv6 address takes IPv6 only.
VStatus CreateListenerSocket(VSocket& out, std::uint16_t port, const VIPAddress& address,
                             int backlog = kListenBacklog);

// The listen backlog for a port taking `channels` connections at once: a burst of that many
// connections must fit in the queue, or clients wait for a greeting that never comes. At
// least kListenBacklog, at most `systemMax` (the kernel cuts a larger one silently).
int ListenBacklogFor(std::int32_t channels, int systemMax);
// The kernel's cap on a listen backlog: /proc/sys/net/core/somaxconn, or SOMAXCONN when it
// cannot be read. Read once per process.
int SystemListenBacklogMax();

// A TCP connection to `address`:`port`, given up after `timeOutInSeconds`.
// On failure `out` is left closed and the error is "failed to connect".
VStatus ConnectSocket(VSocket& out, const VIPAddress& address, std::uint16_t port,
                      int timeOutInSeconds = kDefaultConnectTimeOut);

// Sends `bytes` only as far as the socket takes them at once, then closes the socket. For a
// short line on a fresh connection that is all of it; a peer that reads nothing never holds
// the caller up.
void SendAndClose(VSocket& socket, std::string_view bytes);

// Sends every write at once instead of holding a short one back until the peer acknowledges
// the previous segment: for sessions whose writes are whole replies or blocks of a message,
// the hold would only add the peer's delayed-acknowledgement time.
void SetNoDelay(int socket);

// The local port of a socket of either family, 0 when it cannot be read (GetLocalEnd in
// net/VSocketAddress.h gives the address too).
std::uint16_t GetSocketPortNumber(int socket);

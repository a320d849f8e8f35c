#pragma once
// One DNS message sent to one server and its answer read, by the calling thread, within a
// deadline: over TCP on a fresh connection (messages framed by a 2-byte length, RFC 7766 8), or
// over UDP from a fresh connected socket. The resolver asks a truncated answer again over TCP
// with it; dynamic updates are sent with it. No lock, no log: the caller logs the failure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dns/VDNSServers.h"

using VDNSExchangeClock = std::chrono::steady_clock;

// What ended an exchange early: the step ("connect", "send", "receive", ...) and the errno,
// ETIMEDOUT when the deadline passed.
struct VDNSExchangeFailure {
  const char* what;
  int error;
};

struct VDNSExchangeResult {
  std::vector<std::uint8_t> answer;  // when no failure
  std::optional<VDNSExchangeFailure> failure;
};

// Sends `message` over a new TCP connection to `server` and reads one framed answer, whatever
// its size (0 to 65535 bytes: the caller judges it).
VDNSExchangeResult ExchangeDNSOverTCP(const VDNSServer& server,
                                      std::span<const std::uint8_t> message,
                                      VDNSExchangeClock::time_point deadline);

// Sends `message` in one datagram to `server` from a new socket connected to it (so the kernel
// drops datagrams of other senders) and returns the first datagram that carries the message's
// identifier; other datagrams are dropped.
VDNSExchangeResult ExchangeDNSOverUDP(const VDNSServer& server,
                                      std::span<const std::uint8_t> message,
                                      VDNSExchangeClock::time_point deadline);

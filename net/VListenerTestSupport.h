#pragma once
// Test support of the listener tests: sessions that greet with the port they were accepted
// on, a probe of whether a port serves, listener dictionaries written as tables, and the
// loopback address. Included by the net tests only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/VSettings.h"
#include "net/VListener.h"
#include "net/VNetTestHarness.h"
#include "net/VTCP.h"

namespace listenertest {

// Sessions greet with the port they were accepted on and wait for one line.
inline VStreamFactory GreetingSessions() {
  return [] {
    return std::make_unique<nettest::ScriptedStream>([](nettest::ScriptedStream& s) {
      s.writeData("hi " + std::to_string(GetSocketPortNumber(s.ioSocket())) + "\r\n", 10);
      s.readResponse(600);
    });
  };
}

inline std::string Greeting(std::uint16_t port) {
  return "hi " + std::to_string(port) + "\r\n";
}

// Whether a connection to the port is accepted and greeted.
inline bool Serves(std::uint16_t port) {
  VSocket client = nettest::ConnectLoopback(port);
  return client && nettest::ReceiveLine(client) == Greeting(port);
}

inline VSettings Dict(std::vector<std::pair<const char*, const char*>> entries) {
  VSettings settings;
  for (const auto& [key, value] : entries)
    settings.addString(value, key);
  return settings;
}

inline const VIPAddress kLoopback = VIPAddress::FromIPv4(kLoopbackIPAddress);

}  // namespace listenertest

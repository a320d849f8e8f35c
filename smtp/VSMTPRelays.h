#pragma once
// Small facts about relay hosts that the SMTP server and the delivery channels share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The resolver's answer for a name that does not exist.
inline constexpr std::string_view tHostNameUnknown = "host name is unknown";

// Whether an MX lookup error only says that the name has no MX record (or no name at all):
// the name's own addresses are then asked for instead.
bool MeansNoMXRecord(std::string_view error);

// 127.0.0.0/8.
bool IsLoopbackAddress(std::uint32_t address);

// "host" or "host:port": the name and the port (`defaultPort` when none is given). nullopt
// when the name is empty or the port is not a number from 1 to 65535.
std::optional<std::pair<std::string, std::uint16_t>> SplitHostAndPort(std::string_view text,
                                                                      std::uint16_t defaultPort);

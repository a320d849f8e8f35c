/*
 * Reads name server lists from resolv.conf text and from the "a.b.c.d[:port]" texts of the
 * settings, writes servers back as text, and picks the list the resolver uses. ParseResolvConf
 * splits the text into lines, cuts comments and reads words with NextWord. Both parsers accept an
 * address only through DottedAddress, where 0 means rejected. ChooseDNSServers prefers the
 * configured list, then the system one, then loopback, and keeps at most kDNSServersMax.
 */
#include "net/VDNSServers.h"

#include "core/VUtilities_Address.h"

namespace {

// Newlines are not blanks because the text is split into lines before any words are read.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated word of `text`, which is advanced past it.
std::string_view NextWord(std::string_view& text) {
  // Leading blanks are skipped; the text is left just after the word, so a line of only blanks
  // yields an empty word.
  std::size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) {
    ++start;
  }
  std::size_t end = start;
  while (end < text.size() && !IsBlank(text[end])) {
    ++end;
  }
  const std::string_view word = text.substr(start, end - start);
  text.remove_prefix(end);
  return word;
}

// A plain dotted address: digits and dots only (no brackets, blanks or IPv6 forms).
std::uint32_t DottedAddress(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) {
    return 0;
  }
  return StringToIPAddress(text);
}

}  // namespace

std::vector<VDNSServer> ParseResolvConf(std::string_view text) {
  std::vector<VDNSServer> servers;
  // Reading stops once five servers are found; later lines are never looked at.
  while (!text.empty() && servers.size() < kDNSServersMax) {
    const std::size_t lineEnd = text.find('\n');
    std::string_view line = text.substr(0, lineEnd);
    // A last line without a newline is taken whole and ends the loop.
    text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
    line = line.substr(0, line.find_first_of("#;"));
    // Must be the whole first word, so "nameservers" and "xnameserver" lines are skipped.
    if (NextWord(line) != "nameserver") {
      continue;
    }
    if (const std::uint32_t address = DottedAddress(NextWord(line)); address != 0) {
      servers.push_back({address, kDNSPort});
    }
  }
  return servers;
}

std::optional<VDNSServer> ParseDNSServer(std::string_view text) {
  VDNSServer server;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    // With at most five digits the value stays at or below 99999, which fits in unsigned before
    // the range check.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : port) {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Port 0 and values such as 65536 are refused.
    if (value == 0 || value > 65535) {
      return std::nullopt;
    }
    server.port = static_cast<std::uint16_t>(value);
    // Only the part before the colon is the address, so ":53" leaves an empty address and is
    // refused.
    text = text.substr(0, colon);
  }
  server.address = DottedAddress(text);
  if (server.address == 0) {
    return std::nullopt;
  }
  return server;
}

std::string DNSServerToString(const VDNSServer& server) {
  std::string text = IPAddressToDottedString(server.address);
  if (server.port != kDNSPort) {
    text += ":" + std::to_string(server.port);
  }
  return text;
}

std::vector<VDNSServer> ChooseDNSServers(const std::vector<VDNSServer>& configured,
                                         const std::vector<VDNSServer>& system) {
  const std::vector<VDNSServer>& chosen = !configured.empty() ? configured : system;
  if (chosen.empty()) {
    return {VDNSServer{kLoopbackAddress, kDNSPort}};
  }
  const std::size_t count = chosen.size() < kDNSServersMax ? chosen.size() : kDNSServersMax;
  return std::vector<VDNSServer>(chosen.begin(),
                                 chosen.begin() + static_cast<std::ptrdiff_t>(count));
}

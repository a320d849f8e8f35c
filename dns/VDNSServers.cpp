#include "dns/VDNSServers.h"

#include "core/VSettings.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated word of `text`, which is advanced past it.
std::string_view NextWord(std::string_view& text) {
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

// A plain address of either family: no brackets, blanks, zone or leading zeros, and never the
// unspecified address, which names no server.
std::optional<VIPAddress> ServerAddress(std::string_view text) {
  std::optional<VIPAddress> address = VIPAddress::Parse(text);
  if (!address || address->isUnspecified()) {
    return std::nullopt;
  }
  return address;
}

// 1 to 65535 in decimal digits.
std::optional<std::uint16_t> ParsePort(std::string_view port) {
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::vector<VDNSServer> ParseResolvConf(std::string_view text) {
  std::vector<VDNSServer> servers;
  while (!text.empty() && servers.size() < kDNSServersMax) {
    const std::size_t lineEnd = text.find('\n');
    std::string_view line = text.substr(0, lineEnd);
    text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
    line = line.substr(0, line.find_first_of("#;"));
    if (NextWord(line) != "nameserver") {
      continue;
    }
    if (const std::optional<VIPAddress> address = ServerAddress(NextWord(line))) {
      servers.push_back({*address, kDNSPort});
    }
  }
  return servers;
}

std::optional<VDNSServer> ParseDNSServer(std::string_view text) {
  std::string_view host = text;
  std::optional<std::uint16_t> port = kDNSPort;
  if (!text.empty() && text.front() == '[') {
    // "[IPv6]:port": the brackets only keep the address's colons apart from the port's.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = ParsePort(text.substr(close + 2));
    if (host.find(':') == std::string_view::npos) {
      return std::nullopt;  // an IPv4 address is written without brackets
    }
  } else if (const std::size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);  // "a.b.c.d:port"; more colons make an IPv6 address
    port = ParsePort(text.substr(colon + 1));
  }
  const std::optional<VIPAddress> address = ServerAddress(host);
  if (!address || !port) {
    return std::nullopt;
  }
  return VDNSServer{*address, *port};
}

std::string DNSServerToString(const VDNSServer& server) {
  if (server.port == kDNSPort) {
    return server.address.text();
  }
  return server.address.withPort(server.port);
}

std::vector<VDNSServer> ChooseDNSServers(const std::vector<VDNSServer>& configured,
                                         const std::vector<VDNSServer>& system) {
  const std::vector<VDNSServer>& chosen = !configured.empty() ? configured : system;
  if (chosen.empty()) {
    return {VDNSServer{VIPAddress::FromIPv4(kLoopbackAddress), kDNSPort}};
  }
  const std::size_t count = chosen.size() < kDNSServersMax ? chosen.size() : kDNSServersMax;
  return std::vector<VDNSServer>(chosen.begin(),
                                 chosen.begin() + static_cast<std::ptrdiff_t>(count));
}

std::optional<std::vector<std::string>> DNSServerTexts(const VSettingsValue& value) {
  std::vector<std::string> texts;
  if (const VSettingsArray* array = value.asArray()) {
    for (const VSettingsValue& item : *array) {
      const std::string* text = item.asString();
      if (text == nullptr) {
        return std::nullopt;
      }
      texts.push_back(*text);
    }
    return texts;
  }
  const std::string* text = value.asString();
  if (text == nullptr) {
    return std::nullopt;
  }
  std::string word;
  for (const char c : *text + " ") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!word.empty()) {
        texts.push_back(std::move(word));
      }
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return texts;
}

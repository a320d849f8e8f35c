#pragma once
// Test helpers for the resolver's tests: builds DNS responses byte by byte, the way a name
// server would, so the decoder is checked against independently made datagrams. Header-only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct VTestRecord {
  std::string owner;
  std::uint16_t type = 1;
  std::vector<std::uint8_t> data;
};

// Bytes written as hex, as the generated test vectors hold them.
inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

inline std::string HexText(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = FromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

inline void TestAppend16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// An uncompressed wire name: length-prefixed labels and a zero byte.
inline std::vector<std::uint8_t> TestWireName(std::string_view name) {
  std::vector<std::uint8_t> out;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  out.push_back(0);
  return out;
}

inline std::vector<std::uint8_t> TestAData(std::uint32_t address) {
  return {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

inline std::vector<std::uint8_t> TestMXData(std::uint16_t preference, std::string_view host) {
  std::vector<std::uint8_t> out;
  TestAppend16(out, preference);
  const std::vector<std::uint8_t> name = TestWireName(host);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// A response: header with `flags` (QR is the caller's choice), one question, the answers.
inline std::vector<std::uint8_t> TestResponse(std::uint16_t id, std::uint16_t flags,
                                              std::string_view question, std::uint16_t qtype,
                                              const std::vector<VTestRecord>& answers,
                                              std::uint16_t qclass = 1) {
  std::vector<std::uint8_t> out;
  TestAppend16(out, id);
  TestAppend16(out, flags);
  TestAppend16(out, 1);
  TestAppend16(out, static_cast<std::uint32_t>(answers.size()));
  TestAppend16(out, 0);
  TestAppend16(out, 0);
  const std::vector<std::uint8_t> name = TestWireName(question);
  out.insert(out.end(), name.begin(), name.end());
  TestAppend16(out, qtype);
  TestAppend16(out, qclass);
  for (const VTestRecord& record : answers) {
    const std::vector<std::uint8_t> owner = TestWireName(record.owner);
    out.insert(out.end(), owner.begin(), owner.end());
    TestAppend16(out, record.type);
    TestAppend16(out, 1);     // class IN
    TestAppend16(out, 0);     // TTL, high half
    TestAppend16(out, 3600);  // TTL, low half
    TestAppend16(out, static_cast<std::uint32_t>(record.data.size()));
    out.insert(out.end(), record.data.begin(), record.data.end());
  }
  return out;
}

inline constexpr std::uint16_t kTestFlagsAnswer = 0x8180;  // QR, RD, RA, RCODE 0

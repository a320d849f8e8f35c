#pragma once
// CRC-32C (Castagnoli polynomial, reflected, as iSCSI and ext4 use it): a checksum that finds
// torn or damaged records, not a protection against anyone who means harm. The processor's
// CRC32 instruction is used where it exists, a table elsewhere; both give the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

// Continues `crc` (the value returned for the bytes before) over `length` bytes; start with 0.
std::uint32_t ExtendCRC32C(std::uint32_t crc, const void* bytes, std::size_t length);
inline std::uint32_t CRC32C(std::string_view bytes) {
  return ExtendCRC32C(0, bytes.data(), bytes.size());
}

/*
 * Computes CRC-32C over a byte range, continuing from an earlier value. ExtendCRC32C inverts the
 * incoming value, runs either the SSE4.2 CRC instruction or a 256-entry table built at compile
 * time, then inverts the result, so chained calls equal one call over the joined bytes.
 */
#include "core/VCRC32C.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

// Each entry is the CRC of one byte value after eight shift-and-xor steps, letting TableCRC handle
// a whole byte per lookup.
constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    }
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

std::uint32_t TableCRC(std::uint32_t crc, const unsigned char* next, std::size_t length) {
  for (; length > 0; --length, ++next) {
    crc = kTable[(crc ^ *next) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t HardwareCRC(std::uint32_t crc,
                                                            const unsigned char* next,
                                                            std::size_t length) {
  std::uint64_t wide = crc;
  // Eight bytes per instruction; memcpy reads the word whatever the alignment of `next`, and the
  // leftover zero to seven bytes go one at a time below.
  for (; length >= 8; length -= 8, next += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, next, sizeof word);
    wide = __builtin_ia32_crc32di(wide, word);
  }
  crc = static_cast<std::uint32_t>(wide);
  for (; length > 0; --length, ++next) {
    crc = __builtin_ia32_crc32qi(crc, *next);
  }
  return crc;
}

bool HasCRCInstruction() {
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
}
#endif

}  // namespace

std::uint32_t ExtendCRC32C(std::uint32_t crc, const void* bytes, std::size_t length) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  // Inverting here and on return makes a start value of 0 act as all ones internally, and lets a
  // returned value be passed straight back in.
  crc = ~crc;
#if defined(__x86_64__)
  // The CPU is probed only once, on the first call.
  static const bool hardware = HasCRCInstruction();
  crc = hardware ? HardwareCRC(crc, next, length) : TableCRC(crc, next, length);
#else
  crc = TableCRC(crc, next, length);
#endif
  return ~crc;
}

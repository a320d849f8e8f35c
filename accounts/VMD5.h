#pragma once
// The MD5 message digest (RFC 1321), used by APOP logins. Pure functions, safe on any thread.
// MD5 is kept only for APOP, whose wire format fixes it; nothing else here should rely on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The running state of one digest computation.
struct MD5_CTX {
  std::array<std::uint32_t, 4> state;   // A, B, C, D
  std::uint64_t count;                  // number of bytes fed so far
  std::array<std::uint8_t, 64> buffer;  // bytes of the block being filled
};

inline constexpr std::size_t kMD5DigestSize = 16;
using VMD5Digest = std::array<std::uint8_t, kMD5DigestSize>;

void MD5Init(MD5_CTX& context);
void MD5Update(MD5_CTX& context, const void* data, std::size_t size);
// Pads, writes the digest and wipes the context.
void MD5Final(VMD5Digest& digest, MD5_CTX& context);

// The digest of one byte string.
VMD5Digest MD5String(std::string_view input);

// The 32 lowercase hexadecimal digits of a digest, most significant nibble first.
std::string MD5Hex(const VMD5Digest& digest);

// The APOP digest (RFC 1939): the hexadecimal MD5 of the timestamp key followed by the shared
// secret. The two are fed to MD5 one after the other, so neither length is limited.
std::string APOPDigest(std::string_view digestKey, std::string_view secret);

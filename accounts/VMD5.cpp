#include "accounts/VMD5.h"

#include <cstring>

namespace {

constexpr std::array<std::uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts of RFC 1321, four per round.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

std::uint32_t RotateLeft(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block) {
  std::array<std::uint32_t, 16> x{};
  for (std::size_t i = 0; i < 16; ++i) {  // the words are little-endian whatever the host is
    x[i] = static_cast<std::uint32_t>(block[4 * i]) |
           (static_cast<std::uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(block[4 * i + 2]) << 16) |
           (static_cast<std::uint32_t>(block[4 * i + 3]) << 24);
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (std::size_t i = 0; i < 64; ++i) {
    std::uint32_t f = 0;
    std::size_t g = 0;
    const std::size_t round = i / 16;
    if (round == 0) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (round == 1) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (round == 2) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const std::uint32_t rotated = RotateLeft(a + f + kSine[i] + x[g], kShift[round * 4 + i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX& context) {
  context.state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  context.count = 0;
  context.buffer.fill(0);
}

void MD5Update(MD5_CTX& context, const void* data, std::size_t size) {
  const auto* input = static_cast<const std::uint8_t*>(data);
  std::size_t used = static_cast<std::size_t>(context.count % 64);
  context.count += size;
  if (used != 0) {
    const std::size_t room = 64 - used;
    if (size < room) {
      std::memcpy(context.buffer.data() + used, input, size);
      return;
    }
    std::memcpy(context.buffer.data() + used, input, room);
    Transform(context.state, context.buffer.data());
    input += room;
    size -= room;
  }
  for (; size >= 64; input += 64, size -= 64) {
    Transform(context.state, input);
  }
  if (size != 0) {
    std::memcpy(context.buffer.data(), input, size);
  }
}

void MD5Final(VMD5Digest& digest, MD5_CTX& context) {
  const std::uint64_t bitCount = context.count * 8;
  static constexpr std::uint8_t kPadding[64] = {0x80};
  const std::size_t used = static_cast<std::size_t>(context.count % 64);
  MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  std::uint8_t length[8];
  for (std::size_t i = 0; i < 8; ++i) {
    length[i] = static_cast<std::uint8_t>(bitCount >> (8 * i));
  }
  MD5Update(context, length, sizeof length);
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(context.state[i] >> (8 * j));
    }
  }
  // The state can reveal what was hashed (an APOP secret): leave nothing behind.
  MD5Init(context);
}

VMD5Digest MD5String(std::string_view input) {
  MD5_CTX context;
  MD5Init(context);
  MD5Update(context, input.data(), input.size());
  VMD5Digest digest{};
  MD5Final(digest, context);
  return digest;
}

std::string MD5Hex(const VMD5Digest& digest) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (std::uint8_t byte : digest) {
    text.push_back(hexDigits[byte >> 4]);
    text.push_back(hexDigits[byte & 0x0f]);
  }
  return text;
}

std::string APOPDigest(std::string_view digestKey, std::string_view secret) {
  MD5_CTX context;
  MD5Init(context);
  MD5Update(context, digestKey.data(), digestKey.size());
  MD5Update(context, secret.data(), secret.size());
  VMD5Digest digest{};
  MD5Final(digest, context);
  return MD5Hex(digest);
}

#include "core/VCRC32C.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Check values published for CRC-32C (RFC 3720 appendix B.4 and the common "123456789").
TEST(VCRC32CTest, KnownValuesAndPiecewiseAgree) {
  struct Case {
    std::string bytes;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xFF'), 0x62A8AB43},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CRC32C(c.bytes), c.crc) << c.bytes.size() << " bytes";
  }
  std::string ascending;
  for (int i = 0; i < 32; ++i) {
    ascending += static_cast<char>(i);
  }
  EXPECT_EQ(CRC32C(ascending), 0x46DD794Eu);
  // Continued over any split (word-wise and byte-wise paths meet at every offset).
  const std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
  for (std::size_t split = 0; split <= text.size(); ++split) {
    const std::uint32_t first = ExtendCRC32C(0, text.data(), split);
    EXPECT_EQ(ExtendCRC32C(first, text.data() + split, text.size() - split), CRC32C(text));
  }
}

}  // namespace

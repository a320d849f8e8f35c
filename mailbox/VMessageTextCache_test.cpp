#include "mailbox/VMessageTextCache.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Kind = VMessageTextCache::Kind;

TEST(VMessageTextCacheTest, TextsAreKeptPerMessageAndKindUntilTheMessageGoes) {
  VMessageTextCache cache;
  cache.keep(7, Kind::kEnvelope, "(envelope 7)");
  cache.keep(7, Kind::kBodyStructure, "(structure 7)");
  cache.keep(8, Kind::kEnvelope, "(envelope 8)");
  EXPECT_EQ(cache.find(7, Kind::kEnvelope), "(envelope 7)");
  EXPECT_EQ(cache.find(7, Kind::kBodyStructure), "(structure 7)");
  EXPECT_EQ(cache.find(7, Kind::kBody), std::nullopt);
  EXPECT_EQ(cache.find(8, Kind::kEnvelope), "(envelope 8)");
  // UIDs at the top of their range stay apart from small ones.
  cache.keep(INT32_MAX, Kind::kEnvelope, "(envelope max)");
  EXPECT_EQ(cache.find(INT32_MAX, Kind::kEnvelope), "(envelope max)");

  const std::vector<std::int32_t> removed{7};
  cache.forget(removed);
  EXPECT_EQ(cache.find(7, Kind::kEnvelope), std::nullopt);
  EXPECT_EQ(cache.find(7, Kind::kBodyStructure), std::nullopt);
  EXPECT_EQ(cache.find(8, Kind::kEnvelope), "(envelope 8)");
}

TEST(VMessageTextCacheTest, AFullCacheStartsAgainRatherThanGrowing) {
  VMessageTextCache cache;
  for (std::int32_t uid = 1; uid <= static_cast<std::int32_t>(VMessageTextCache::kTextsMax);
       ++uid) {
    cache.keep(uid, Kind::kEnvelope, "e");
  }
  EXPECT_EQ(cache.find(1, Kind::kEnvelope), "e");
  cache.keep(0, Kind::kBody, "new");
  EXPECT_EQ(cache.find(1, Kind::kEnvelope), std::nullopt);
  EXPECT_EQ(cache.find(0, Kind::kBody), "new");
}

TEST(VMessageTextCacheTest, TheCacheIsBoundedInBytes) {
  VMessageTextCache cache;
  // A text larger than one entry may be is not kept.
  cache.keep(1, Kind::kBodyStructure, std::string(VMessageTextCache::kTextMax + 1, 's'));
  EXPECT_EQ(cache.find(1, Kind::kBodyStructure), std::nullopt);
  // Texts of the largest size kept fill the cache up to its byte bound and no further.
  const std::string big(VMessageTextCache::kTextMax, 'b');
  const auto fit =
      static_cast<std::int32_t>(VMessageTextCache::kBytesMax / VMessageTextCache::kTextMax);
  for (std::int32_t uid = 1; uid <= fit; ++uid) {
    cache.keep(uid, Kind::kBodyStructure, big);
  }
  EXPECT_EQ(cache.find(1, Kind::kBodyStructure), big);
  // Replacing a text and forgetting one give their bytes back.
  cache.keep(fit, Kind::kBodyStructure, big);
  const std::vector<std::int32_t> removed{fit};
  cache.forget(removed);
  cache.keep(fit, Kind::kBodyStructure, big);
  EXPECT_EQ(cache.find(1, Kind::kBodyStructure), big);
  cache.keep(fit + 1, Kind::kBodyStructure, "x");
  EXPECT_EQ(cache.find(1, Kind::kBodyStructure), std::nullopt);
  EXPECT_EQ(cache.find(fit + 1, Kind::kBodyStructure), "x");
}

}  // namespace

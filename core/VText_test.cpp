/*
 * Checks AssignLimited at the limit, over it and with empty input, reusing one string so old
 * contents must be replaced.
 */
#include "core/VText.h"

#include <gtest/gtest.h>

TEST(VTextTest, AssignLimitedCutsAtTheLimitAndSaysSo) {
  std::string dst = "old";
  EXPECT_TRUE(AssignLimited(dst, "abc", 3));
  EXPECT_EQ(dst, "abc");
  EXPECT_FALSE(AssignLimited(dst, "abcd", 3));
  EXPECT_EQ(dst, "abc");
  EXPECT_TRUE(AssignLimited(dst, "", 3));
  EXPECT_EQ(dst, "");
}

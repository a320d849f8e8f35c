/*
 * Checks VPasswordHash against libxcrypt. Make must give yescrypt hashes with a fresh salt each
 * time, which Verify accepts for the exact password only, and both Make and Verify must refuse a
 * password holding a NUL. A table of hashes from other methods expects IsImportableHash and Verify
 * of the right password to agree, so a hash counts as importable exactly when its password checks
 * against it.
 */
#include "accounts/VPasswordHash.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(VPasswordHashTest, NewHashesAreYescryptWithTheirOwnSalt) {
  const std::optional<std::string> first = VPasswordHash::Make("open sesame");
  const std::optional<std::string> second = VPasswordHash::Make("open sesame");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with("$y$")) << *first;
  // The same password gives two different hashes because each Make draws its own salt.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(VPasswordHash::Verify("open sesame", *first));
  EXPECT_TRUE(VPasswordHash::Verify("open sesame", *second));
  EXPECT_FALSE(VPasswordHash::Verify("open sesamE", *first));
  // A trailing blank and an empty password must fail just as a changed letter does.
  EXPECT_FALSE(VPasswordHash::Verify("open sesame ", *first));
  EXPECT_FALSE(VPasswordHash::Verify("", *first));
  EXPECT_TRUE(VPasswordHash::IsImportableHash(*first));
  // A NUL would cut the password short for crypt(3): refused both ways.
  EXPECT_FALSE(VPasswordHash::Make(std::string("open\0sesame", 11)));
  EXPECT_FALSE(VPasswordHash::Verify(std::string("open sesame\0x", 13), *first));
}

// Hashes made by mkpasswd (whois package) with the methods an import may bring.
TEST(VPasswordHashTest, ImportedHashesOfOtherMethods) {
  struct Case {
    const char* what;
    const char* hash;
    bool importable;
  };
  // The legacy, partial and non-hash rows are all expected to be refused both by the import check
  // and by Verify.
  const Case cases[] = {
      {"SHA-512",
       "$6$saltsaltsalt$2M8uaIZwEJiCizsKcZEIcvnskvqsLIhJBWHyCnhIP7XMXWOgl10eBKnGi77u/"
       "Wkwnnhl07U3q88fAW7kx5Jjb.",
       true},
      {"bcrypt", "$2b$05$rYKGSp7pGIzoJT0XvaCLuuV.4F1ZgGltV6duhkz9z/JwvjuvkeUwe", true},
      {"MD5 (legacy)", "$1$NJRVWCV3$M1G9H633ff4aA6CF77nt51", false},
      {"DES (legacy)", "20UumLpUcuzHc", false},
      {"a salt alone", "$6$saltsaltsalt$", false},
      {"a cut hash", "$2b$05$rYKGSp7pGIzoJT0XvaCLuuV.4F1ZgGltV6duhkz9z/Jwvjuv", false},
      {"no hash", "imported pass", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VPasswordHash::IsImportableHash(c.hash), c.importable) << c.what;
    // The "no hash" row must fail Verify even though the stored text equals the password.
    EXPECT_EQ(VPasswordHash::Verify("imported pass", c.hash), c.importable) << c.what;
    // A one-letter case change fails even for the hashes that are accepted.
    EXPECT_FALSE(VPasswordHash::Verify("imported pasS", c.hash)) << c.what;
  }
}

}  // namespace

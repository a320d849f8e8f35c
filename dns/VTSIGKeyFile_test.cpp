/*
 * Table-driven tests of ReadTSIGKeyFile. The first feeds each accepted form, from bare and bare
 * with a comment through key blocks among other blocks and comments to YAML with one or two keys.
 * It checks the name, the algorithm and that the secret decodes to kDecoded. The second feeds
 * broken or ambiguous files and checks the exact error text, and that none of it holds the first
 * eight characters of the base64 secret.
 */
#include "dns/VTSIGKeyFile.h"

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char* kSecret = "c2StejO0BEPsG0EzpG6fYEVqVQLoa4HrosA1DEViMqF=";
constexpr const char* kDecoded = "secret-secret-secret-secret-0123";

// The files as tsig-keygen, keymgr and an administrator's editor write them.
TEST(VTSIGKeyFileTest, ReadsEachForm) {
  struct Case {
    const char* what;
    std::string text;
    const char* wanted;
    const char* name;
    const char* algorithm;
  };
  // One key block with name, algorithm and quoted secret, shared by two cases.
  const std::string block = std::string(
                                "key \"zelmora-key\" {\n\talgorithm hmac-sha256;\n"
                                "\tsecret \"") +
                            kSecret + "\";\n};\n";
  // The bare case with a wanted name shows that a lone unnamed key is returned whatever name is
  // asked for; in the case with several blocks, the second block's trailing dot is removed and its
  // own algorithm is returned rather than the first block's.
  const Case cases[] = {
      {"bare", std::string(kSecret) + "\n", "", "", ""},
      {"bare with a comment", std::string("# made for the ACME client\n\n  ") + kSecret + "  \n",
       "zelmora-key", "", ""},
      {"block", block, "", "zelmora-key", "hmac-sha256"},
      {"block, name asked with a dot and capitals", block, "Zelmora-Key.", "zelmora-key",
       "hmac-sha256"},
      {"block among others, with comments",
       std::string("// keys of example.test\nkey \"other\" { algorithm hmac-sha512; secret "
                   "\"b3RoZXI=\"; };\n/* the one\n we use */ key \"zelmora-key.\" {\n"
                   "  algorithm hmac-sha512; # strong\n  secret \"") +
           kSecret + "\";\n};",
       "zelmora-key", "zelmora-key", "hmac-sha512"},
      {"YAML",
       std::string("key:\n  - id: zelmora-key\n    algorithm: hmac-sha256\n    secret: ") +
           kSecret + "\n",
       "", "zelmora-key", "hmac-sha256"},
      {"YAML, two keys, quoted",
       std::string("key:\n  - id: other\n    algorithm: hmac-sha1\n    secret: b3RoZXI=\n"
                   "  - id: \"zelmora-key\"\n    algorithm: hmac-sha256\n    secret: \"") +
           kSecret + "\"\n",
       "zelmora-key", "zelmora-key", "hmac-sha256"},
  };
  for (const Case& c : cases) {
    VResult<VTSIGKeyFileEntry> entry = ReadTSIGKeyFile(c.text, c.wanted);
    ASSERT_TRUE(entry.ok()) << c.what << ": " << entry.status().text();
    EXPECT_EQ(entry.value().name, c.name) << c.what;
    EXPECT_EQ(entry.value().algorithm, c.algorithm) << c.what;
    EXPECT_EQ(entry.value().secret, kDecoded) << c.what;
  }
}

// Errors say what is wrong and never hold the secret or a piece of it.
TEST(VTSIGKeyFileTest, RefusesBrokenFilesWithoutShowingTheSecret) {
  // Two blocks holding the same secret, used for the several-keys error and the unknown-name
  // error.
  const std::string two = std::string("key \"a\" { secret \"") + kSecret +
                          "\"; };\nkey \"b\" { secret \"" + kSecret + "\"; };\n";
  struct Case {
    std::string text;
    const char* wanted;
    const char* error;
  };
  const Case cases[] = {
      {"", "", "the key file holds no key"},
      {"# nothing\n", "", "the key file holds no key"},
      {std::string(kSecret) + " " + kSecret, "",
       "the key file cannot be read: more than one word of base64 on line 1"},
      {std::string(kSecret).substr(0, 20) + "!!!!", "", "the key file's secret is not base64"},
      {two, "", "the key file holds several keys: name one"},
      {two, "c", "the key file holds no key named c"},
      {std::string("key \"a\" { algorithm hmac-sha256; secret \"") + kSecret + "\";", "",
       "the key file cannot be read: the block is not closed on line 1"},
      {std::string("key \"a\" { algorithm hmac-sha256 secret \"") + kSecret + "\"; };", "",
       "the key file cannot be read: expected a statement ending in ; on line 1"},
      {"key \"a\" { algorithm hmac-sha256; };", "",
       "the key file cannot be read: a key without a secret on line 1"},
      {std::string("server \"a\" { secret \"") + kSecret + "\"; };", "",
       "the key file cannot be read: expected key \"name\" { on line 1"},
  };
  for (const Case& c : cases) {
    VResult<VTSIGKeyFileEntry> entry = ReadTSIGKeyFile(c.text, c.wanted);
    ASSERT_FALSE(entry.ok()) << c.error;
    EXPECT_EQ(entry.status().text(), c.error);
    // None of the error texts may hold the first eight characters of the base64 secret.
    EXPECT_EQ(entry.status().text().find(std::string(kSecret).substr(0, 8)), std::string::npos);
  }
}

}  // namespace

#include "acme/VACMEStore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/VTempBase.h"

namespace {

TEST(VACMEStoreTest, KeptAcrossInstancesWithOwnerOnlyFiles) {
  VTempBase base;
  const std::string folder = base.file("ACME");
  std::string thumbprint;
  {
    VACMEStore store(folder);
    VResult<std::shared_ptr<const VKeyPair>> key = store.accountKey();
    ASSERT_TRUE(key.ok()) << key.status().text();
    thumbprint = key.value()->thumbprint();
    ASSERT_TRUE(store.saveAccountURL("https://a/dir", "https://a/acct/1").ok());
    ASSERT_TRUE(store.saveAccountURL("https://b/dir", "https://b/acct/9").ok());
    ASSERT_TRUE(store
                    .saveOrder("mail.example.org",
                               {"https://a/order/1", {"mail.example.org", "x.example.org"}, "K"})
                    .ok());
  }
  VACMEStore again(folder);
  EXPECT_EQ(again.accountKey().value()->thumbprint(), thumbprint);
  EXPECT_EQ(again.accountURL("https://a/dir"), "https://a/acct/1");
  EXPECT_EQ(again.accountURL("https://b/dir"), "https://b/acct/9");
  EXPECT_FALSE(again.accountURL("https://c/dir").has_value());
  std::optional<VACMEStoredOrder> order = again.order("mail.example.org");
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->names, (std::vector<std::string>{"mail.example.org", "x.example.org"}));
  again.removeOrder("mail.example.org");
  EXPECT_FALSE(again.order("mail.example.org").has_value());
  for (const char* name : {"ACME/account.key", "ACME/account.json"}) {
    struct stat status {};
    ASSERT_EQ(::stat(base.file(name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
}

TEST(VACMEStoreTest, DamagedFilesAreRefusedAndNeverReplacedByANewKey) {
  VTempBase base;
  VACMEStore store(base.file("ACME"));
  // A key that cannot be read is an error: a new one would be a new account, and the old
  // one might still be recovered.
  base.write("ACME/account.key", "-----BEGIN PRIVATE KEY-----\nbroken\n");
  VResult<std::shared_ptr<const VKeyPair>> key = store.accountKey();
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.status().text().find("account.key"), std::string::npos);
  EXPECT_EQ(base.read("ACME/account.key"), "-----BEGIN PRIVATE KEY-----\nbroken\n");
  // Orders and account URLs that do not read are as good as none.
  const char* orders[] = {"not json", "[1,2]", R"({"url":"u","names":"a","key":"k"})",
                          R"({"url":"u","names":[1],"key":"k"})", R"({"names":[],"key":"k"})"};
  for (const char* text : orders) {
    base.write("ACME/order-mail.example.org.json", text);
    EXPECT_FALSE(store.order("mail.example.org").has_value()) << text;
  }
  base.write("ACME/account.json", "{\"https://a/dir\": 7}");
  EXPECT_FALSE(store.accountURL("https://a/dir").has_value());
}

}  // namespace

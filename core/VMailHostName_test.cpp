#include "core/VMailHostName.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VServer.h"

namespace {

class VMailHostNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDomain_ = ServerDomainName;
    ServerDomainName = "example.test";
    ASSERT_TRUE(SetMailHostName(""));
  }
  void TearDown() override {
    for (const int id : observers_) {
      RemoveMailHostNameObserver(id);
    }
    ASSERT_TRUE(SetMailHostName(""));
    ServerDomainName = savedDomain_;
  }
  // Records every name announced to it.
  void observe() {
    observers_.push_back(
        AddMailHostNameObserver([this](const std::string& name) { heard_.push_back(name); }));
  }

  std::string savedDomain_;
  std::vector<int> observers_;
  std::vector<std::string> heard_;
};

// What the setting keeps of a value, and the name in force after it; a refused value leaves
// the name set before ("mail.example.test").
TEST_F(VMailHostNameTest, SettingIsAHostNameOrEmptyForTheMainDomain) {
  const std::string label(63, 'l');
  const std::string longest = label + "." + label + "." + label + "." + std::string(62, 'm');
  struct Case {
    std::string value;
    bool accepted;
    std::string configured;
    std::string inForce;
  };
  const Case cases[] = {
      {"", true, "", "example.test"},
      {"imap.example.test", true, "imap.example.test", "imap.example.test"},
      {"Mail.Example.Test.", true, "Mail.Example.Test", "Mail.Example.Test"},
      {longest, true, longest, longest},
      {longest + "m", false, "mail.example.test", "mail.example.test"},
      {".", false, "mail.example.test", "mail.example.test"},
      {"mail example.test", false, "mail.example.test", "mail.example.test"},
      {"mail.example.test\r\nX-Injected: yes", false, "mail.example.test", "mail.example.test"},
      {"mail_1.example.test", false, "mail.example.test", "mail.example.test"},
      {"[192.0.2.1]", false, "mail.example.test", "mail.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(SetMailHostName("mail.example.test"));
    EXPECT_EQ(SetMailHostName(c.value), c.accepted);
    EXPECT_EQ(ConfiguredMailHostName(), c.configured);
    EXPECT_EQ(MailHostName(), c.inForce);
  }
}

TEST_F(VMailHostNameTest, UnsetItFollowsTheMainDomainsRenames) {
  EXPECT_EQ(MailHostName(), "example.test");
  ServerDomainName = "renamed.test";
  EXPECT_EQ(MailHostName(), "renamed.test");
  ASSERT_TRUE(SetMailHostName("mx.renamed.test"));
  ServerDomainName = "again.test";
  EXPECT_EQ(MailHostName(), "mx.renamed.test");
}

// Observers hear each change of the name in force once, whichever setting made it, and
// nothing when a change leaves the name as it was.
TEST_F(VMailHostNameTest, ObserversHearEachChangeOfTheNameInForce) {
  observe();
  ASSERT_TRUE(SetMailHostName("mail.example.test"));
  ASSERT_TRUE(SetMailHostName("mail.example.test."));  // the same name
  EXPECT_FALSE(SetMailHostName("not a name"));
  ASSERT_TRUE(SetMailHostName(""));  // back to the main domain's name
  ServerDomainName = "renamed.test";
  AnnounceMailHostName();
  AnnounceMailHostName();
  ASSERT_TRUE(SetMailHostName("renamed.test"));  // configured, but the same name in force
  EXPECT_EQ(heard_,
            (std::vector<std::string>{"mail.example.test", "example.test", "renamed.test"}));

  RemoveMailHostNameObserver(observers_.back());
  observers_.pop_back();
  ASSERT_TRUE(SetMailHostName("other.example.test"));
  EXPECT_EQ(heard_.size(), 3u);
}

}  // namespace

#include "admin/VAdminCommand.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VBaseDirectoryLock.h"
#include "core/VPropertyList.h"
#include "tests/support/VTempBase.h"

namespace {

struct VRun {
  int code;
  std::string out;
  std::string err;
};

class VAdminCommandTest : public ::testing::Test {
 protected:
  VRun run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--ZelmBase", base_.string()});
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    VAdminCommand command(std::move(args), in, out, err);
    const int code = command.run(nullptr, "example.com");
    return VRun{code, out.str(), err.str()};
  }

  // The dictionary of a settings file in the base directory.
  VSettings settings(const std::string& name) {
    VResult<VSettingsValue> parsed = ParsePropertyList(base_.read(name));
    EXPECT_TRUE(parsed.ok() && parsed.value().isDictionary()) << name;
    return parsed.ok() && parsed.value().isDictionary() ? *parsed.value().asDictionary()
                                                        : VSettings();
  }

  std::string text(const VSettings& dictionary, std::string_view key) {
    const VSettingsValue* value = dictionary.find(key);
    return value != nullptr && value->asString() != nullptr ? *value->asString() : "";
  }

  VTempBase base_;
};

TEST_F(VAdminCommandTest, AccountRoundTrip) {
  ASSERT_EQ(run({"account-create", "alice"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"account-create", "bob", "mbox"}).code, VAdminCommand::kOK);
  EXPECT_TRUE(base_.exists("Accounts/alice.macnt/INBOX.mbox"));
  EXPECT_TRUE(base_.exists("Accounts/bob.mbox"));

  // The postmaster is created with the layer, so it is listed too.
  VRun listed = run({"accounts"});
  EXPECT_EQ(listed.code, VAdminCommand::kOK);
  EXPECT_EQ(listed.out, "alice\tfolder\nbob\tmbox\npostmaster\tfolder\n");

  ASSERT_EQ(run({"account-password", "alice"}, "s3cret pass\n").code, VAdminCommand::kOK);
  const VSettings options = settings("Accounts/alice.macnt/account.settings");
  EXPECT_EQ(text(options, "Password"), "s3cret pass");
  EXPECT_EQ(text(options, "UseAppPassword"), "YES");

  ASSERT_EQ(run({"account-set", "alice", "AccountEnabled=NO", "MaxAccountSize=1000"}).code,
            VAdminCommand::kOK);
  const VSettings changed = settings("Accounts/alice.macnt/account.settings");
  EXPECT_EQ(text(changed, "AccountEnabled"), "NO");
  EXPECT_EQ(text(changed, "MaxAccountSize"), "1000");
  EXPECT_EQ(text(changed, "Password"), "s3cret pass");  // other settings stay

  ASSERT_EQ(run({"account-rename", "alice", "carol"}).code, VAdminCommand::kOK);
  EXPECT_TRUE(base_.exists("Accounts/carol.macnt/INBOX.mbox"));
  ASSERT_EQ(run({"account-remove", "carol"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"account-remove", "bob"}).code, VAdminCommand::kOK);
  EXPECT_EQ(run({"accounts"}).out, "postmaster\tfolder\n");
}

TEST_F(VAdminCommandTest, DomainRoundTrip) {
  ASSERT_EQ(run({"domain-create", "second.test"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"account-create", "dave@second.test"}).code, VAdminCommand::kOK);
  EXPECT_TRUE(base_.exists("Domains/second.test/dave.macnt/INBOX.mbox"));
  EXPECT_EQ(run({"domains"}).out, "second.test\n");
  EXPECT_EQ(run({"accounts", "second.test"}).out, "dave\tfolder\n");

  ASSERT_EQ(run({"domain-set", "second.test", "MailToAll=Distributed"}).code, VAdminCommand::kOK);
  EXPECT_EQ(text(settings("Domains/second.test/DOMAIN.settings"), "MailToAll"), "Distributed");
  ASSERT_EQ(run({"domain-set", "*", "MailToUnknown=Accepted and Bounced"}).code,
            VAdminCommand::kOK);
  EXPECT_EQ(text(settings("Accounts/DOMAIN.settings"), "MailToUnknown"), "Accepted and Bounced");

  ASSERT_EQ(run({"domain-rename", "second.test", "third.test"}).code, VAdminCommand::kOK);
  EXPECT_TRUE(base_.exists("Domains/third.test/dave.macnt/INBOX.mbox"));
  // A domain with accounts goes only when asked to.
  EXPECT_EQ(run({"domain-remove", "third.test"}).code, VAdminCommand::kFailed);
  ASSERT_EQ(run({"domain-remove", "third.test", "--force"}).code, VAdminCommand::kOK);
  EXPECT_FALSE(base_.exists("Domains/third.test"));
  EXPECT_EQ(run({"domains"}).out, "");
}

TEST_F(VAdminCommandTest, RefusalsCarryTheErrorText) {
  ASSERT_EQ(run({"account-create", "erin"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"domain-create", "other.test"}).code, VAdminCommand::kOK);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"account-create", "erin"},
       "",
       VAdminCommand::kFailed,
       "account with this name already exists"},
      {{"account-create", "../x"}, "", VAdminCommand::kFailed, "illegal name for an account"},
      {{"account-create", "x@nowhere.test"},
       "",
       VAdminCommand::kFailed,
       "unknown secondary domain"},
      {{"account-remove", "nobody"}, "", VAdminCommand::kFailed, "unknown user account"},
      {{"account-rename", "erin", "postmaster"}, "", VAdminCommand::kFailed, "already exists"},
      {{"account-password", "erin"}, "", VAdminCommand::kFailed, "no password"},
      {{"account-password", "erin"},
       std::string(100, 'p') + "\n",
       VAdminCommand::kFailed,
       "1 to 99"},
      {{"account-set", "erin", "Password=x"}, "", VAdminCommand::kFailed, "not a setting"},
      {{"domain-set", "other.test", "MailToAll=Sometimes"},
       "",
       VAdminCommand::kFailed,
       "invalid domain settings"},
      {{"domain-create", "other.test"}, "", VAdminCommand::kFailed, "already exists"},
      {{"domain-rename", "nowhere.test", "x.test"}, "", VAdminCommand::kFailed, "unknown"},
      {{"account-create", "x", "weird"}, "", VAdminCommand::kUsage, "usage:"},
      {{"no-such-command"}, "", VAdminCommand::kUsage, "usage:"},
  };
  for (const Case& c : cases) {
    const VRun result = run(c.args, c.input);
    EXPECT_EQ(result.code, c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_NE(result.err.find(c.error), std::string::npos) << c.args[0] << ": " << result.err;
  }
}

TEST_F(VAdminCommandTest, RefusesWhileAServerHoldsTheBase) {
  VResult<VBaseDirectoryLock> lock = VBaseDirectoryLock::Acquire(base_.string());
  ASSERT_TRUE(lock.ok());
  const VRun result = run({"account-create", "frank"});
  EXPECT_EQ(result.code, VAdminCommand::kServerRuns);
  EXPECT_NE(result.err.find("server is running"), std::string::npos) << result.err;
  EXPECT_FALSE(base_.exists("Accounts/frank.macnt"));
}

TEST_F(VAdminCommandTest, ShowsTheQueuedRecipients) {
  base_.write("Queue/10001.msg",
              "P W 01-02-2020 10:00:00 0000 ____ ____ <a@example.org>\r\n"
              "O H\r\n"
              "R D 01-02-2020 10:00:01 0000 ____ ____ <b@example.com>\r\n"
              "R W 01-02-2020 10:00:01 0000 ____ DF__ <c@example.com>\r\n"
              "Subject: hi\r\n\r\nbody\r\n");
  base_.write("Queue/seq", "1");
  const VRun result = run({"queue"});
  EXPECT_EQ(result.code, VAdminCommand::kOK);
  EXPECT_EQ(result.out,
            "10001\n"
            "  from W <a@example.org>\n"
            "  to   D <b@example.com>\n"
            "  to   W <c@example.com>\n");
  EXPECT_EQ(run({"queue"}, "").code, VAdminCommand::kOK);
}

TEST_F(VAdminCommandTest, AnEmptyQueueSaysSo) {
  EXPECT_EQ(run({"queue"}).out, "the queue is empty\n");
}

}  // namespace

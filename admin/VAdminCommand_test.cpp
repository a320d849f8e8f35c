#include "admin/VAdminCommand.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VPasswordHash.h"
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
  const std::string hash = text(options, "PasswordHash");
  EXPECT_TRUE(hash.starts_with("$y$")) << hash;
  EXPECT_TRUE(VPasswordHash::Verify("s3cret pass", hash));
  EXPECT_FALSE(options.contains("Password"));
  EXPECT_EQ(text(options, "UseAppPassword"), "YES");

  ASSERT_EQ(run({"account-set", "alice", "AccountEnabled=NO", "MaxAccountSize=1000"}).code,
            VAdminCommand::kOK);
  const VSettings changed = settings("Accounts/alice.macnt/account.settings");
  EXPECT_EQ(text(changed, "AccountEnabled"), "NO");
  EXPECT_EQ(text(changed, "MaxAccountSize"), "1000");
  EXPECT_EQ(text(changed, "PasswordHash"), hash);  // other settings stay

  ASSERT_EQ(run({"account-rename", "alice", "carol"}).code, VAdminCommand::kOK);
  EXPECT_TRUE(base_.exists("Accounts/carol.macnt/INBOX.mbox"));
  ASSERT_EQ(run({"account-remove", "carol"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"account-remove", "bob"}).code, VAdminCommand::kOK);
  EXPECT_EQ(run({"accounts"}).out, "postmaster\tfolder\n");
}

// Clear passwords of an older version become hashes at once, except where APOP needs them;
// a hash made elsewhere is imported as it is.
TEST_F(VAdminCommandTest, HashPasswordsAndImportedHashes) {
  ASSERT_EQ(run({"domain-create", "second.test"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"account-create", "old"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"account-create", "apop"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"account-create", "far@second.test", "mbox"}).code, VAdminCommand::kOK);
  const auto writeClear = [this](const char* file, bool allowApop) {
    VSettings clear;
    clear.addString("YES", "UseAppPassword");
    clear.addString("clear pass", "Password");
    if (allowApop) {
      clear.addString("YES", "AllowAPOP");
    }
    ASSERT_TRUE(WriteSettingsFile(base_.file(file), clear).ok());
  };
  writeClear("Accounts/old.macnt/account.settings", false);
  writeClear("Accounts/apop.macnt/account.settings", true);
  writeClear("Domains/second.test/far.settings", false);
  const VRun hashed = run({"hash-passwords"});
  ASSERT_EQ(hashed.code, VAdminCommand::kOK) << hashed.err;
  EXPECT_EQ(hashed.out, "old\nfar@second.test\n2 passwords stored as hashes\n");
  for (const char* file :
       {"Accounts/old.macnt/account.settings", "Domains/second.test/far.settings"}) {
    const VSettings stored = settings(file);
    EXPECT_FALSE(stored.contains("Password")) << file;
    EXPECT_TRUE(VPasswordHash::Verify("clear pass", text(stored, "PasswordHash"))) << file;
  }
  EXPECT_EQ(text(settings("Accounts/apop.macnt/account.settings"), "Password"), "clear pass");
  EXPECT_EQ(run({"hash-passwords"}).out, "0 passwords stored as hashes\n");

  // mkpasswd -m bcrypt -R 5 'imported pass'
  const std::string bcrypt = "$2b$05$rYKGSp7pGIzoJT0XvaCLuuV.4F1ZgGltV6duhkz9z/JwvjuvkeUwe";
  ASSERT_EQ(run({"account-password", "old", "--hash"}, bcrypt + "\n").code, VAdminCommand::kOK);
  EXPECT_EQ(text(settings("Accounts/old.macnt/account.settings"), "PasswordHash"), bcrypt);
  const VRun refused = run({"account-password", "old", "--hash"}, "clear pass\n");
  EXPECT_EQ(refused.code, VAdminCommand::kFailed);
  EXPECT_NE(refused.err.find("not a crypt(3) hash"), std::string::npos) << refused.err;
  EXPECT_EQ(text(settings("Accounts/old.macnt/account.settings"), "PasswordHash"), bcrypt);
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
      {{"domain-create", "other.test"}, "", VAdminCommand::kFailed, "already exists"},
      {{"domain-rename", "nowhere.test", "x.test"}, "", VAdminCommand::kFailed, "unknown"},
      {{"account-create", "x", "weird"}, "", VAdminCommand::kUsage, "usage:"},
      {{"no-such-command"}, "", VAdminCommand::kUsage, "usage:"},
      {{"check-spf", "192.0.2.300", "helo.test", "a@b.test"},
       "",
       VAdminCommand::kUsage,
       "not an IPv4 or IPv6 address: '192.0.2.300'"},
      {{"check-spf", "mail.test", "helo.test", "<>"}, "", VAdminCommand::kUsage, "usage:"},
      {{"check-spf", "192.0.2.1", "helo.test"}, "", VAdminCommand::kUsage, "usage:"},
  };
  for (const Case& c : cases) {
    const VRun result = run(c.args, c.input);
    EXPECT_EQ(result.code, c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_NE(result.err.find(c.error), std::string::npos) << c.args[0] << ": " << result.err;
  }
}

TEST_F(VAdminCommandTest, SieveCheckPrintsOkOrTheFaultWithItsLine) {
  base_.write("good.sieve", "require \"fileinto\";\nfileinto \"Lists\";\n");
  base_.write("bad.sieve", "require \"fileinto\";\nif true {\n  fileinto;\n}\n");
  const VRun good = run({"sieve-check", base_.file("good.sieve")});
  EXPECT_EQ(good.code, VAdminCommand::kOK);
  EXPECT_EQ(good.out, "ok\n");
  const VRun bad = run({"sieve-check", base_.file("bad.sieve")});
  EXPECT_EQ(bad.code, VAdminCommand::kFailed);
  EXPECT_EQ(bad.out, "line 3: the fileinto command needs a string\n");
  const VRun missing = run({"sieve-check", base_.file("none.sieve")});
  EXPECT_EQ(missing.code, VAdminCommand::kFailed);
  EXPECT_NE(missing.err.find("none.sieve"), std::string::npos) << missing.err;
}

TEST_F(VAdminCommandTest, HelpVersionAndUnknownOptions) {
  struct Case {
    std::vector<std::string> args;  // without a base directory
    int code;
    std::string out;  // the start of standard output
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"--help"}, VAdminCommand::kOK, "usage: zelmora-admin", ""},
      {{"--version"}, VAdminCommand::kOK, "zelmora-admin 1.0b5\n", ""},
      {{"--ZelmBase", "/nowhere", "--help"}, VAdminCommand::kOK, "usage:", ""},
      {{"--bogus", "accounts"}, VAdminCommand::kUsage, "", "unknown option '--bogus'\nusage:"},
      {{"-h"}, VAdminCommand::kUsage, "", "unknown option '-h'"},
      {{"--ZelmBase"}, VAdminCommand::kUsage, "", "--ZelmBase needs a directory"},
      {{}, VAdminCommand::kUsage, "", "no command given"},
  };
  for (const Case& c : cases) {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    VAdminCommand command(c.args, in, out, err);
    // The environment names a base that does not exist: none of these may need one.
    EXPECT_EQ(command.run("/nowhere/at/all", "example.com"), c.code)
        << testing::PrintToString(c.args);
    EXPECT_TRUE(out.str().starts_with(c.out)) << out.str();
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    if (c.code == VAdminCommand::kUsage) {
      EXPECT_EQ(out.str(), "");  // refusals go to standard error only
    }
  }
}

// Values are checked by the rules the server reads them with; a refused one writes nothing,
// not even the good values given with it.
TEST_F(VAdminCommandTest, SetCommandsWriteOnlyValuesTheServerReadsAsMeant) {
  ASSERT_EQ(run({"account-create", "alice"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"domain-create", "second.test"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"account-set", "alice", "MaxAccountSize=1000", "RealName=Alice A."}).code,
            VAdminCommand::kOK);
  ASSERT_EQ(run({"domain-set", "second.test", "MailToAll=Distributed"}).code, VAdminCommand::kOK);
  const std::string accountFile = "Accounts/alice.macnt/account.settings";
  const std::string domainFile = "Domains/second.test/DOMAIN.settings";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"account-set", "alice", "AccountEnabled=NO", "LoginEnabled=yes", "RequireAPOP=No",
        "UseAppPassword=YES", "MaxAccountSize=-1", "RealName="},
       ""},
      {{"account-set", "alice", "MaxAccountSize=2147483647"}, ""},
      {{"account-set", "alice", "MaxAccountSize=abc"},
       "MaxAccountSize must be a whole number from -1 to 2147483647"},
      {{"account-set", "alice", "MaxAccountSize=2147483648"}, "MaxAccountSize must be"},
      {{"account-set", "alice", "MaxAccountSize=10k"}, "MaxAccountSize must be"},
      {{"account-set", "alice", "AccountEnabled=maybe"}, "AccountEnabled must be YES or NO"},
      {{"account-set", "alice", "LoginEnabled="}, "LoginEnabled must be YES or NO"},
      {{"account-set", "alice", "RealName=A\r\nB"}, "RealName must be a text of at most 99"},
      {{"account-set", "alice", "RealName=" + std::string(100, 'r')}, "RealName must be"},
      // The good value before the bad one is not written either.
      {{"account-set", "alice", "AccountEnabled=NO", "RequireAPOP=perhaps"},
       "RequireAPOP must be YES or NO"},
      {{"account-set", "alice", "Password=x"}, "not a setting of an account: Password=x"},
      {{"account-set", "alice", "MaxAccountSize"}, "not a setting of an account"},
      {{"account-set", "alice", "maxaccountsize=5"}, "not a setting of an account"},
      {{"domain-set", "second.test", "MailToAll=distributed for clients only",
        "MailToUnknown=Rerouted to", "MailRerouteAddress=pm@example.com", "AccountsLogLevel=0",
        "MailboxesLogLevel=5"},
       ""},
      {{"domain-set", "second.test", "MailToAll=Sometimes"},
       "MailToAll must be one of: Rejected, Distributed, Distributed for Clients Only"},
      {{"domain-set", "second.test", "MailToUnknown=Bounced"},
       "MailToUnknown must be one of: Rejected, Discarded, Rerouted to, Accepted and Bounced"},
      {{"domain-set", "second.test", "AccountsLogLevel=6"},
       "AccountsLogLevel must be a whole number from 0 to 5"},
      {{"domain-set", "second.test", "MailboxesLogLevel=two"}, "MailboxesLogLevel must be"},
      {{"domain-set", "second.test", "MailRerouteAddress=a@b\nX: y"}, "MailRerouteAddress must be"},
      {{"domain-set", "second.test", "RealName=x"}, "not a setting of a domain"},
      // A bad value is refused before the domain is even looked up.
      {{"domain-set", "nowhere.test", "MailToAll=x"}, "MailToAll must be"},
  };
  for (const Case& c : cases) {
    const std::string label = testing::PrintToString(c.args);
    const std::string accountBefore = base_.read(accountFile);
    const std::string domainBefore = base_.read(domainFile);
    const VRun result = run(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(result.code, VAdminCommand::kOK) << label << ": " << result.err;
      continue;
    }
    EXPECT_EQ(result.code, VAdminCommand::kUsage) << label;
    EXPECT_NE(result.err.find("zelmora-admin: " + c.error), std::string::npos)
        << label << ": " << result.err;
    EXPECT_EQ(base_.read(accountFile), accountBefore) << label;
    EXPECT_EQ(base_.read(domainFile), domainBefore) << label;
  }
  // Accepted values are stored as they were typed.
  const VSettings account = settings(accountFile);
  EXPECT_EQ(text(account, "MaxAccountSize"), "2147483647");
  EXPECT_EQ(text(account, "AccountEnabled"), "NO");
  EXPECT_EQ(text(account, "LoginEnabled"), "yes");
  const VSettings domain = settings(domainFile);
  EXPECT_EQ(text(domain, "MailToAll"), "distributed for clients only");
  EXPECT_EQ(text(domain, "MailRerouteAddress"), "pm@example.com");
}

TEST_F(VAdminCommandTest, RefusesWhileAServerHoldsTheBase) {
  VResult<VBaseDirectoryLock> lock = VBaseDirectoryLock::Acquire(base_.string());
  ASSERT_TRUE(lock.ok());
  const VRun result = run({"account-create", "frank"});
  EXPECT_EQ(result.code, VAdminCommand::kServerRuns);
  EXPECT_NE(result.err.find("server is running"), std::string::npos) << result.err;
  // It holds the base but has no control socket (an older or starting server).
  EXPECT_NE(result.err.find("Server.socket cannot be reached"), std::string::npos) << result.err;
  EXPECT_FALSE(base_.exists("Accounts/frank.macnt"));
}

TEST_F(VAdminCommandTest, RightsAreShownChangedAndCheckedBeforeAnyWrite) {
  ASSERT_EQ(run({"account-create", "grace"}).code, VAdminCommand::kOK);
  EXPECT_EQ(run({"rights", "grace"}).out, "no access rights\n");
  const VRun granted = run({"rights", "grace", "+monitor", "+UserAccounts"});
  EXPECT_EQ(granted.code, VAdminCommand::kOK) << granted.err;
  EXPECT_EQ(granted.out, "Monitor\nUserAccounts\n");  // stored as the web page spells them
  const std::string before = base_.read("Settings/Access.settings");
  // (arguments, exit code, error text): an unknown or malformed right writes nothing.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* error;
  } cases[] = {
      {{"rights", "grace", "-Monitor", "+Root"}, VAdminCommand::kUsage, "not '+Root'"},
      {{"rights", "grace", "Monitor"}, VAdminCommand::kUsage, "+RIGHT or -RIGHT"},
      {{"rights", "grace", "+"}, VAdminCommand::kUsage, "the rights are Master, ServerSettings"},
      {{"rights", "nobody", "+Monitor"}, VAdminCommand::kFailed, "unknown user account"},
      {{"rights", "grace@nowhere.test"}, VAdminCommand::kFailed, "unknown secondary domain"},
  };
  for (const auto& c : cases) {
    const VRun refused = run(c.args);
    EXPECT_EQ(refused.code, c.code) << c.args.back() << ": " << refused.err;
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
  }
  EXPECT_EQ(base_.read("Settings/Access.settings"), before);
  ASSERT_EQ(run({"domain-create", "second.test"}).code, VAdminCommand::kOK);
  ASSERT_EQ(run({"account-create", "hal@second.test"}).code, VAdminCommand::kOK);
  EXPECT_NE(run({"rights", "hal@second.test", "+Monitor"}).err.find("only accounts of the main"),
            std::string::npos);
  EXPECT_EQ(run({"rights", "grace", "-Monitor", "-UserAccounts"}).out, "no access rights\n");
  EXPECT_EQ(settings("Settings/Access.settings").find("grace"), nullptr);
}

TEST_F(VAdminCommandTest, QueueActionsNeedTheRunningServer) {
  base_.write("Queue/10001.msg", "P W 01-02-2020 10:00:00 0000 ____ ____ <a@example.org>\r\n");
  const VRun bad = run({"queue", "delete", "10001", "x1"});
  EXPECT_EQ(bad.code, VAdminCommand::kUsage);
  EXPECT_NE(bad.err.find("not a message ID: 'x1'"), std::string::npos) << bad.err;
  for (const char* action : {"delete", "retry"}) {
    const VRun offline = run({"queue", action, "10001"});
    EXPECT_EQ(offline.code, VAdminCommand::kFailed);
    EXPECT_NE(offline.err.find("needs the running server"), std::string::npos) << offline.err;
  }
  EXPECT_TRUE(base_.exists("Queue/10001.msg"));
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

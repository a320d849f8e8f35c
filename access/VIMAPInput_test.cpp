#include "access/VIMAPInput.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/VIMAPInput_private.h"
#include "access/VIMAPTestSupport.h"
#include "smtp/VSMTPInput.h"

namespace {

using namespace imaptest;

const std::string kRefused = "TAG NO [AUTHENTICATIONFAILED] authentication failed\r\n";
const std::string kCapabilities = std::string(VIMAPInput::tCapabilities) + " " +
                                  VIMAPInput::tExtensionCapabilities +
                                  VIMAPInput::tSyncCapabilities;

TEST_F(VIMAPInputTest, NotAuthenticatedState) {
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(greeting_, "* OK Zelmora IMAP Server 1.0b5 at example.com ready\r\n");
  RunConversation(
      *client,
      {
          {"CAPABILITY", "* CAPABILITY " + kCapabilities + " AUTH=PLAIN\r\nTAG OK completed\r\n"},
          {"NOOP", "TAG OK completed\r\n"},
          {"FROB", "TAG BAD unknown command\r\n"},
          {"LOGIN alice", "TAG BAD syntax error\r\n"},
          {"LOGIN alice wrong", kRefused},
          {"LOGIN nobody \"open sesame\"", kRefused},
          {"AUTHENTICATE CRAM-MD5", "TAG NO unsupported mechanism\r\n"},
          {"SELECT INBOX", "TAG BAD not logged in\r\n"},
          {"LIST \"\" *", "TAG BAD not logged in\r\n"},
          {"CREATE box", "TAG BAD not logged in\r\n"},
          {"APPEND INBOX {1+}\r\nx", "TAG BAD not logged in\r\n"},
          {"UID FETCH 1 FLAGS", "TAG BAD no mailbox selected\r\n"},
          {"CHECK", "TAG BAD no mailbox selected\r\n"},
          // Quoted string, then a LITERAL+ literal for the password.
          {"LOGIN \"alice\" {11+}\r\nopen sesame", "TAG OK completed\r\n"},
          {"LOGIN alice x", "TAG BAD you have already logged in\r\n"},
          {"AUTHENTICATE PLAIN", "TAG BAD you have already logged in\r\n"},
          {"LOGOUT", "* BYE Zelmora IMAP closing connection\r\nTAG OK completed\r\n"},
      });
  EXPECT_EQ(client->readLine(), "");  // closed
  auto other = connect();
  // A bad tag is answered untagged, so read just that line rather than wait for a tagged one.
  ASSERT_TRUE(other->send("a*b NOOP\r\n"));
  EXPECT_EQ(other->readLine(), "* BAD bad command tag a*b\r\n");
  // The reply names a bad tag only up to a control character or a "{", so a literal in it
  // can neither put lines of the client's into the replies nor look like one of the server's.
  ASSERT_TRUE(other->send("*x{3+}\r\na\nb NOOP\r\n"));
  EXPECT_EQ(other->readLine(), "* BAD bad command tag *x\r\n");
  EXPECT_EQ(other->command("n", "NOOP"), "n OK completed\r\n");
  // A synchronizing literal waits for the continuation request.
  EXPECT_EQ(other->command("s", "LOGIN {5}"), "+ Send the additional command text\r\n");
  EXPECT_EQ(other->command("alice", "{11}"), "+ Send the additional command text\r\n");
  other->send("open sesame\r\n");
  EXPECT_EQ(other->readUntilTagged("s"), "s OK completed\r\n");
}

TEST_F(VIMAPInputTest, GreetingNamesMailHostName) {
  ASSERT_TRUE(SetMailHostName("imap.example.com"));
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(greeting_, "* OK Zelmora IMAP Server 1.0b5 at imap.example.com ready\r\n");
  // The longest host name is not cut.
  const std::string label(63, 'l');
  const std::string longest = label + "." + label + "." + label + "." + std::string(62, 'm');
  ASSERT_TRUE(SetMailHostName(longest));
  auto other = connect();
  ASSERT_TRUE(other);
  EXPECT_EQ(greeting_, "* OK Zelmora IMAP Server 1.0b5 at " + longest + " ready\r\n");
}

// ID (RFC 2971), NAMESPACE (RFC 2342), ENABLE (RFC 5161) and AUTHENTICATE PLAIN with and
// without an initial response (RFC 4959, RFC 4616), with the RFCs' examples.
TEST_F(VIMAPInputTest, IdNamespaceEnableAndAuthenticatePlain) {
  auto client = connect();
  const std::string id =
      "* ID (\"name\" \"Zelmora\" \"version\" \"1.0b5\")\r\nTAG OK completed\r\n";
  RunConversation(
      *client,
      {
          {"ID NIL", id},
          {"ID (\"name\" \"sodr\" \"version\" \"19.34\" \"vendor\" \"Pink Floyd Music Limited\" "
           "\"support-url\" NIL)",
           id},
          {"ID (\"name\")", "TAG BAD syntax error\r\n"},
          {"ID (\"name\" {13+}\r\nbad\r\nLOG LINE)", id},
          {"ID (\"" + std::string(31, 'n') + "\" \"v\")", "TAG BAD syntax error\r\n"},
          {"ID", "TAG BAD syntax error\r\n"},
          {"NAMESPACE", "TAG BAD not logged in\r\n"},
          {"ENABLE CONDSTORE", "TAG BAD not logged in\r\n"},
          {"AUTHENTICATE PLAIN AGFsaWNlAHdyb25n", kRefused},
          {"AUTHENTICATE PLAIN Ym9iAGFsaWNlAG9wZW4gc2VzYW1l", kRefused},  // acting for another
          {"AUTHENTICATE PLAIN =", "TAG BAD syntax error\r\n"},
          {"AUTHENTICATE PLAIN AGFsaWNl!G9wZW4gc2VzYW1l", "TAG BAD syntax error\r\n"},
          {"AUTHENTICATE PLAIN AGFsaWNlAG9wZW4gc2VzYW1", "TAG BAD syntax error\r\n"},
          {"AUTHENTICATE", "TAG BAD syntax error\r\n"},
          {"AUTHENTICATE PLAIN YWxpY2UAYWxpY2UAb3BlbiBzZXNhbWU=", "TAG OK completed\r\n"},
          {"CAPABILITY", "* CAPABILITY " + kCapabilities + "\r\nTAG OK completed\r\n"},
          {"AUTHENTICATE PLAIN", "TAG BAD you have already logged in\r\n"},
          {"NAMESPACE", "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\nTAG OK completed\r\n"},
          {"ENABLE X-NOTHING", "* ENABLED\r\nTAG OK completed\r\n"},
          {"ENABLE", "TAG BAD syntax error\r\n"},
          {"ID NIL", id},
      });
  // Without an initial response the client is asked for it; "*" cancels.
  auto asked = connect();
  EXPECT_EQ(asked->command("a", "AUTHENTICATE PLAIN"), "+ \r\n");
  ASSERT_TRUE(asked->send("*\r\n"));
  EXPECT_EQ(asked->readUntilTagged("a"), "a BAD authentication cancelled\r\n");
  EXPECT_EQ(asked->command("b", "AUTHENTICATE plain"), "+ \r\n");
  ASSERT_TRUE(asked->send("AGFsaWNlAG9wZW4gc2VzYW1l\r\n"));
  EXPECT_EQ(asked->readUntilTagged("b"), "b OK completed\r\n");
  EXPECT_EQ(asked->command("c", "SELECT INBOX").substr(0, 9), "* FLAGS (");
  for (const VCapturingLog::Line& line : log_.lines()) {
    for (const std::string& text : line.texts) {
      EXPECT_EQ(text.find("AGFsaWNlAG9wZW4gc2VzYW1l"), std::string::npos) << line.format;
      if (line.format.starts_with("client ID")) {
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
      }
    }
  }
  EXPECT_TRUE(log_.mentions("name=bad??LOG LINE"));
}

// A session object serves one connection after another (one channel here: always the same
// object). What a client enabled is its own: the next client, which enabled nothing, must
// not get QRESYNC's "[CLOSED]" or CONDSTORE's MODSEQ.
TEST_F(VIMAPInputTest, NothingAClientEnabledReachesTheNextConnection) {
  store({"Subject: a\r\n\r\none\r\n"});
  dispatcher_.setMaxStreams(1);
  auto first = login();
  EXPECT_EQ(first->command("e", "ENABLE QRESYNC"), "* ENABLED QRESYNC\r\ne OK completed\r\n");
  first->command("s", "SELECT INBOX");
  EXPECT_EQ(first->command("o", "LOGOUT").substr(0, 5), "* BYE");
  first.reset();
  ASSERT_TRUE(nettest::WaitUntil([this] { return dispatcher_.busyCount() == 0; }));
  auto next = login();
  next->command("s", "SELECT INBOX");
  const std::string again = next->command("t", "SELECT INBOX");
  EXPECT_EQ(again.find("[CLOSED]"), std::string::npos) << again;
  const std::string store = next->command("f", "STORE 1 +FLAGS (\\Seen)");
  EXPECT_EQ(store, "* 1 FETCH (FLAGS (\\Seen))\r\nf OK completed\r\n");
}

// MOVE (RFC 6851): the copies' UIDs first, then the originals expunged, and only they;
// UNSELECT (RFC 3691) leaves \Deleted messages where they are.
TEST_F(VIMAPInputTest, MoveAndUnselect) {
  store({"Subject: a\r\n\r\none\r\n", "Subject: b\r\n\r\ntwo\r\n", "Subject: c\r\n\r\nthree\r\n",
         "Subject: d\r\n\r\nfour\r\n"});
  ASSERT_TRUE(open(kUser)->createMailbox("foo").ok());
  auto client = login();
  client->command("s", "SELECT INBOX");
  RunConversation(
      *client,
      {
          {"STORE 1 +FLAGS.SILENT (\\Deleted)", "TAG OK completed\r\n"},
          {"MOVE 2 foo",
           "* OK [COPYUID NUMBER 2 1] moved\r\n* 2 EXPUNGE\r\nTAG OK MOVE completed\r\n"},
          {"UID MOVE 3:4 foo",
           "* OK [COPYUID NUMBER 3:4 2:3] moved\r\n* 3 EXPUNGE\r\n* 2 EXPUNGE\r\n"
           "TAG OK MOVE completed\r\n"},
          {"UID MOVE 3 foo", "TAG OK MOVE completed\r\n"},  // gone already: nothing to move
          {"MOVE 1 INBOX", "TAG NO cannot copy to the same mailbox\r\n"},
          {"MOVE 1 nothere", "TAG NO [TRYCREATE] mailbox does not exist\r\n"},
          {"MOVE 1", "TAG BAD syntax error\r\n"},
          {"UNSELECT x", "TAG BAD syntax error\r\n"},
          {"UNSELECT", "TAG OK completed\r\n"},
          {"UNSELECT", "TAG BAD no mailbox selected\r\n"},
          {"MOVE 1 foo", "TAG BAD no mailbox selected\r\n"},
      });
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{kDeleted}));
  EXPECT_EQ(storedFlags("foo").size(), 3u);
  client->command("e", "EXAMINE foo");
  EXPECT_EQ(client->command("m", "MOVE 1 INBOX"), "m NO mailbox is open for EXAMINE only\r\n");
  EXPECT_EQ(storedFlags("foo").size(), 3u);
}

// SPECIAL-USE and CREATE-SPECIAL-USE (RFC 6154, its examples among the cases): a new account
// has its special folders; an older one gets the missing ones, subscribed, at its first
// login, once.
TEST_F(VIMAPInputTest, SpecialFoldersAndCreateSpecialUse) {
  {
    VAccountHandle account = open(kUser);
    for (const VAccount::VSpecialFolder& folder : VAccount::kSpecialFolders) {
      EXPECT_TRUE(account->mailboxExists(folder.name, nullptr)) << folder.name;
    }
    // As an account made before there were special folders, with its own Sent.
    for (const std::string_view name : {"Drafts", "Trash", "Junk"}) {
      ASSERT_TRUE(account->removeMailbox(name, false).ok());
    }
    ASSERT_TRUE(account->updateInfo(std::nullopt, VAccount::keySpecialFoldersMade, true));
  }
  auto client = login();
  const std::string none = "\\Unmarked \\HasNoChildren";
  // Subscribed with the INBOX, so that clients showing subscribed folders only show them.
  const std::string subscribed = client->command("s", "LSUB \"\" *");
  for (const char* name : {"INBOX", "Sent", "Drafts", "Trash", "Junk", "Archive"}) {
    EXPECT_NE(subscribed.find("\"/\" " + std::string(name) + "\r\n"), std::string::npos)
        << name << " in " << subscribed;
  }
  RunConversation(
      *client,
      {
          {"LIST \"\" Drafts",
           "* LIST (" + none + " \\Drafts) \"/\" Drafts\r\nTAG OK completed\r\n"},
          {"LIST \"\" Trash", "* LIST (" + none + " \\Trash) \"/\" Trash\r\nTAG OK completed\r\n"},
          {"DELETE Trash", "TAG OK completed\r\n"},
          {"CREATE MySpecial (USE (\\Drafts \\Sent))",
           "TAG NO [USEATTR] unsupported special use\r\n"},
          {"CREATE MySpecial (USE (\\All))", "TAG NO [USEATTR] unsupported special use\r\n"},
          {"CREATE MySpecial (USE (\\Flagged))", "TAG NO [USEATTR] unsupported special use\r\n"},
          {"CREATE MySpecial (USE \\Sent)", "TAG BAD syntax error\r\n"},
          {"CREATE MySpecial (USE (\\Sent)", "TAG BAD syntax error\r\n"},
          {"CREATE MySpecial (USE (Sent))", "TAG BAD syntax error\r\n"},
          {"LIST \"\" MySpecial", "TAG OK completed\r\n"},
          {"CREATE MySpecial (USE (\\archive))", "TAG OK completed\r\n"},
          {"LIST \"\" MySpecial",
           "* LIST (" + none + " \\Archive) \"/\" MySpecial\r\nTAG OK completed\r\n"},
          {"RENAME MySpecial Old/Kept", "TAG OK completed\r\n"},
          {"LIST Old Kept",
           "* LIST (" + none + " \\Archive) \"/\" Old/Kept\r\nTAG OK completed\r\n"},
          {"CREATE Archive", "TAG NO mailbox with this name already exists\r\n"},
          {"LIST \"\" Archive",
           "* LIST (" + none + " \\Archive) \"/\" Archive\r\nTAG OK completed\r\n"},
          {"CREATE Sent/2024", "TAG OK completed\r\n"},
          {"LIST \"\" Sent",
           "* LIST (\\Unmarked \\HasChildren \\Sent) \"/\" Sent\r\nTAG OK completed\r\n"},
          {"LIST \"\" Sent/2024", "* LIST (" + none + ") \"/\" Sent/2024\r\nTAG OK completed\r\n"},
      });
  // Made once: the Trash the user removed stays removed.
  auto again = login();
  EXPECT_EQ(again->command("l", "LIST \"\" Trash"), "l OK completed\r\n");
}

// LIST-EXTENDED (RFC 5258) and LIST-STATUS (RFC 5819), after the RFCs' examples. Each
// pattern matches one name, so the order of the folders on the disk does not matter.
TEST_F(VIMAPInputTest, ListExtendedAndListStatus) {
  store({"Subject: a\r\n\r\none\r\n"}, kSeen);
  auto client = login();
  for (const char* command : {"CREATE Fruit/Banana", "CREATE Tofu", "SUBSCRIBE Fruit/Banana",
                              "SUBSCRIBE Fruit/Peach", "SUBSCRIBE Tofu"}) {
    ASSERT_TRUE(client->command("c", command).starts_with("c OK")) << command;
  }
  const std::string none = "\\Unmarked \\HasNoChildren";
  const std::string ok = "TAG OK completed\r\n";
  RunConversation(
      *client, {
                   {"LIST (SUBSCRIBED) \"\" *",
                    "* LIST (\\Subscribed " + none +
                        ") \"/\" Fruit/Banana\r\n"
                        "* LIST (\\Subscribed \\NonExistent \\HasNoChildren) \"/\" Fruit/Peach\r\n"
                        "* LIST (\\Subscribed " +
                        none + ") \"/\" Tofu\r\n" + ok},
                   {"LIST (SUBSCRIBED RECURSIVEMATCH) \"\" % RETURN (CHILDREN)",
                    "* LIST (\\Subscribed " + none +
                        ") \"/\" Tofu\r\n"
                        "* LIST (\\Noselect \\HasChildren) \"/\" Fruit (\"CHILDINFO\" "
                        "(\"SUBSCRIBED\"))\r\n" +
                        ok},
                   {"LIST (REMOTE) \"\" (INBOX Tofu Fruit/%) RETURN (SUBSCRIBED)",
                    "* LIST (\\Marked \\HasNoChildren) \"/\" INBOX\r\n"
                    "* LIST (\\Subscribed " +
                        none +
                        ") \"/\" Tofu\r\n"
                        "* LIST (\\Subscribed " +
                        none + ") \"/\" Fruit/Banana\r\n" + ok},
                   {"LIST (SPECIAL-USE) \"\" (Sent Tofu Trash inbox)",
                    "* LIST (" + none +
                        " \\Sent) \"/\" Sent\r\n"
                        "* LIST (" +
                        none + " \\Trash) \"/\" Trash\r\n" + ok},
                   {"LIST () \"\" Tofu RETURN (CHILDREN SPECIAL-USE X-LATER)",
                    "* LIST (" + none + ") \"/\" Tofu\r\n" + ok},
                   {"LIST \"\" (INBOX Fruit Sent) RETURN (STATUS (MESSAGES UNSEEN UIDNEXT))",
                    "* LIST (\\Marked \\HasNoChildren) \"/\" INBOX\r\n"
                    "* STATUS INBOX (MESSAGES 1 UNSEEN 0 UIDNEXT 2)\r\n"
                    "* LIST (\\Noselect \\HasChildren) \"/\" Fruit\r\n"
                    "* LIST (" +
                        none +
                        " \\Sent) \"/\" Sent\r\n"
                        "* STATUS Sent (MESSAGES 0 UNSEEN 0 UIDNEXT 1)\r\n" +
                        ok},
                   {"LIST (BOGUS) \"\" *", "TAG BAD syntax error\r\n"},
                   {"LIST (RECURSIVEMATCH) \"\" *", "TAG BAD syntax error\r\n"},
                   {"LIST \"\" * RETURN (STATUS (BOGUS))", "TAG BAD syntax error\r\n"},
                   {"LIST \"\" * RETURN (STATUS ())", "TAG BAD syntax error\r\n"},
                   {"LIST \"\" * RETURN STATUS", "TAG BAD syntax error\r\n"},
                   {"LIST \"\" ()", "TAG BAD syntax error\r\n"},
                   {"LIST \"\" (Tofu", "TAG BAD syntax error\r\n"},
                   {"LSUB (SUBSCRIBED) \"\" *", "TAG BAD syntax error\r\n"},
               });
}

// QUOTA (RFC 9208): STORAGE in units of 1024 bytes against "MaxAccountSize", the one root
// "", [OVERQUOTA] on a store past it, and no root at all for an account without a limit.
TEST_F(VIMAPInputTest, QuotaOfTheAccountsSize) {
  ASSERT_TRUE(open(kUser)->modifyOptions(
      [](VSettings& settings) { settings.addInt(10 * 1024, VAccount::keyMaxAccountSize); }));
  store({"Subject: a\r\n\r\n" + std::string(1500, 'a') + "\r\n"}, kDeleted);
  std::int64_t used = 0;
  ASSERT_TRUE(open(kUser)->getIntInfo(used, VAccount::keyStorageUsed));
  const std::string quota =
      "* QUOTA \"\" (STORAGE " + std::to_string((used + 1023) / 1024) + " 10)\r\n";
  auto client = login();
  RunConversation(
      *client,
      {
          {"GETQUOTAROOT INBOX", "* QUOTAROOT INBOX \"\"\r\n" + quota + "TAG OK completed\r\n"},
          {"GETQUOTAROOT Sent", "* QUOTAROOT Sent \"\"\r\n" + quota + "TAG OK completed\r\n"},
          {"GETQUOTA \"\"", quota + "TAG OK completed\r\n"},
          {"GETQUOTA \"INBOX\"", "TAG NO no such quota root\r\n"},
          {"GETQUOTAROOT nothere", "TAG NO mailbox does not exist\r\n"},
          {"GETQUOTAROOT", "TAG BAD syntax error\r\n"},
          {"STATUS INBOX (DELETED DELETED-STORAGE MESSAGES)",
           "* STATUS INBOX (DELETED 1 DELETED-STORAGE 2 MESSAGES 1)\r\nTAG OK completed\r\n"},
          {"APPEND INBOX {9000+}\r\n" + std::string(9000, 'x'),
           "TAG NO [OVERQUOTA] account is full (quota exceeded)\r\n"},
      });
  ASSERT_TRUE(open(kUser)->modifyOptions(
      [](VSettings& settings) { settings.addInt(-1, VAccount::keyMaxAccountSize); }));
  RunConversation(*client, {
                               {"GETQUOTAROOT INBOX", "* QUOTAROOT INBOX\r\nTAG OK completed\r\n"},
                               {"GETQUOTA \"\"", "TAG NO no such quota root\r\n"},
                           });
}

// Mailbox names in modified UTF-7 on the wire (RFC 3501 5.1.3, its example among them) and
// in UTF-8 in the account; a name that is no modified UTF-7 is taken as it is.
TEST_F(VIMAPInputTest, MailboxNamesInModifiedUTF7) {
  auto client = login();
  const std::string none = "\\Unmarked \\HasNoChildren";
  RunConversation(
      *client,
      {
          {"CREATE Entw&APw-rfe", "TAG OK completed\r\n"},
          {"CREATE mail/&U,BTFw-/&ZeVnLIqe-", "TAG OK completed\r\n"},
          {"CREATE {5+}\r\ncaf\xC3\xA9", "TAG OK completed\r\n"},  // 8-bit UTF-8 as it is
          {"CREATE \"Tom & Jerry\"", "TAG OK completed\r\n"},      // no sequence: as it is
          {"CREATE Entw&APw-rfe", "TAG NO mailbox with this name already exists\r\n"},
          {"LIST \"\" Entw*", "* LIST (" + none + ") \"/\" Entw&APw-rfe\r\nTAG OK completed\r\n"},
          {"LIST mail/&U,BTFw- %",
           "* LIST (" + none + ") \"/\" mail/&U,BTFw-/&ZeVnLIqe-\r\nTAG OK completed\r\n"},
          {"LIST \"\" caf*", "* LIST (" + none + ") \"/\" caf&AOk-\r\nTAG OK completed\r\n"},
          {"LIST \"\" Tom*",
           "* LIST (" + none + ") \"/\" \"Tom &- Jerry\"\r\nTAG OK completed\r\n"},
          {"RENAME Entw&APw-rfe &ZeVnLIqe-", "TAG OK completed\r\n"},
          {"SUBSCRIBE &ZeVnLIqe-", "TAG OK subscribed\r\n"},
          {"LSUB \"\" *", "* LSUB (" + none + ") \"/\" &ZeVnLIqe-\r\nTAG OK completed\r\n"},
          {"APPEND &ZeVnLIqe- {3+}\r\nx\r\n", "TAG OK [APPENDUID NUMBER 1] APPEND completed\r\n"},
          {"STATUS &ZeVnLIqe- (MESSAGES)",
           "* STATUS &ZeVnLIqe- (MESSAGES 1)\r\nTAG OK completed\r\n"},
          {"GETQUOTAROOT caf&AOk-",
           "* QUOTAROOT caf&AOk- \"\"\r\n* QUOTA \"\" (STORAGE NUMBER "
           "1048576)\r\nTAG OK completed\r\n"},
          {"DELETE caf&AOk-", "TAG OK completed\r\n"},
      });
  EXPECT_EQ(client->command("s", "SELECT &ZeVnLIqe-").substr(0, 9), "* FLAGS (");
  VAccountHandle account = open(kUser);
  for (const char* stored :
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "Tom & Jerry"}) {
    EXPECT_TRUE(account->mailboxExists(stored, nullptr)) << stored;
  }
  EXPECT_FALSE(account->mailboxExists("caf\xC3\xA9", nullptr));
  EXPECT_FALSE(account->mailboxExists("Entw&APw-rfe", nullptr));
}

// Names clients stored in modified UTF-7 before the server decoded them are renamed to UTF-8
// at the next login, once, subscriptions included; other names stay as they are.
TEST_F(VIMAPInputTest, NamesStoredInModifiedUTF7AreRenamedOnce) {
  {
    VAccountHandle account = open(kUser);
    for (const char* name :
         {"Entw&APw-rfe", "Entw&APw-rfe/2024", "&U,BTFw-/&ZeVnLIqe-", "Tom & Jerry", "A&-B"}) {
      ASSERT_TRUE(account->createMailbox(name).ok()) << name;
    }
    ASSERT_TRUE(account->updateInfo(std::nullopt, "#MailboxNamesInUTF8", true));
    ASSERT_TRUE(account->modifyOptions([](VSettings& options) {
      options.addArray({VSettingsValue("Entw&APw-rfe"), VSettingsValue("Tom & Jerry")},
                       VIMAPInput::keySubscription);
    }));
  }
  auto client = login();
  EXPECT_EQ(client->command("l", "LSUB \"\" *"),
            "* LSUB (\\Unmarked \\HasChildren) \"/\" Entw&APw-rfe\r\n"
            "* LSUB (\\Unmarked \\HasNoChildren) \"/\" \"Tom &- Jerry\"\r\nl OK completed\r\n");
  VAccountHandle account = open(kUser);
  for (const char* name :
       {"Entw\xC3\xBCrfe", "Entw\xC3\xBCrfe/2024",
        "\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "Tom & Jerry", "A&B"}) {
    EXPECT_TRUE(account->mailboxExists(name, nullptr)) << name;
  }
  // Once only: a name written in that form later is a name like any other.
  ASSERT_TRUE(account->createMailbox("Later&APw-").ok());
  auto again = login();
  EXPECT_TRUE(account->mailboxExists("Later&APw-", nullptr));
}

TEST_F(VIMAPInputTest, LargeLiteralBeforeLoginEndsTheConnection) {
  auto client = connect();
  EXPECT_EQ(client->command("a", "LOGIN alice {8193}"),
            "* BAD literal too large\r\n* BYE Zelmora IMAP closing connection\r\n");
  EXPECT_EQ(client->readLine(), "");
  // LOGIN's own sizes pass.
  auto fine = connect();
  EXPECT_EQ(fine->command("a", "LOGIN {8192+}\r\n" + std::string(8192, 'x') + " y"),
            "a NO [AUTHENTICATIONFAILED] authentication failed\r\n");
}

// A line that comes in pieces waits parked with the part that came and is taken whole when
// it ends; before login the pieces count together against the line limit.
TEST_F(VIMAPInputTest, ALineInPiecesIsTakenWholeUpToTheLimit) {
  const std::string half(VIMAPInput::kLineMaxBeforeLogin / 2, 'x');
  struct Case {
    std::string first;
    std::string rest;
    std::string reply;
  };
  const Case cases[] = {
      {"a LOGIN alice ", "\"open sesame\"\r\n", "a OK completed\r\n"},
      {"a LOGIN " + half, half + "\r\n",
       "* BAD command line too long\r\n* BYE Zelmora IMAP closing connection\r\n"},
  };
  for (const Case& c : cases) {
    auto client = connect();
    ASSERT_TRUE(client->send(c.first));
    EXPECT_EQ(client->readLine(1), "") << "answered half a line";
    ASSERT_TRUE(client->send(c.rest));
    std::string reply = client->readLine();
    if (reply.starts_with("* BAD")) {
      reply += client->readLine();
    }
    EXPECT_EQ(reply, c.reply) << c.first.substr(0, 20);
  }
}

// The literals of one command count together against the message size limit, which IMAP
// replaces by its own fixed cap when SMTP has none; only the message of an APPEND may be large,
// the rest of a command stays small.
TEST_F(VIMAPInputTest, LiteralLimitsCountTheWholeCommand) {
  struct Case {
    std::int32_t sizeLimit;
    std::string command;
    std::string reply;
  };
  const std::string tooLarge =
      "* BAD literal too large\r\n* BYE Zelmora IMAP closing connection\r\n";
  const std::string tooLong =
      "* BAD command line too long\r\n* BYE Zelmora IMAP closing connection\r\n";
  const std::string goAhead = "+ Send the additional command text\r\n";
  const Case cases[] = {
      {1000, "APPEND {600+}\r\n" + std::string(600, 'm') + " {600}", tooLarge},
      {1000, "APPEND INBOX {1001}", tooLarge},
      {1000, "APPEND INBOX {1000}", goAhead},
      {-1, "APPEND INBOX {67108865}", tooLarge},
      {0, "APPEND INBOX {67108865}", tooLarge},
      {0, "APPEND INBOX {67108864}", goAhead},
      {-1, "SEARCH TEXT {200000}", tooLong},
      {-1, "SEARCH TEXT {100000+}\r\n" + std::string(100000, 's') + " TEXT {40000}", tooLong},
  };
  for (const Case& c : cases) {
    VSettings settings;
    settings.addInt(c.sizeLimit, VSMTPInput::keyInputSizeLimit);
    ASSERT_TRUE(VSMTPInput::setSettings(&settings));
    auto client = login();
    EXPECT_EQ(client->command("a", c.command), c.reply) << c.sizeLimit << " " << c.command;
  }
  ASSERT_TRUE(VSMTPInput::setSettings(nullptr));
}

TEST_F(VIMAPInputTest, RefusedLoginWaitsTheFailureDelay) {
  VLoginFailure::SetDelay(std::chrono::milliseconds(300));
  auto client = connect();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client->command("a", "LOGIN alice {5+}\r\nwrong"),
            "a NO [AUTHENTICATIONFAILED] authentication failed\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_TRUE(log_.mentions("incorrect password"));
  for (const VCapturingLog::Line& line : log_.lines()) {
    for (const std::string& text : line.texts) {
      EXPECT_EQ(text.find("wrong"), std::string::npos) << line.format << ": " << text;
    }
  }
}

TEST_F(VIMAPInputTest, AuthenticatedState) {
  store({"Subject: one\r\n\r\nbody\r\n"});
  auto client = login();
  const std::string uidValidity = [&] {
    VMailboxHandle inbox = openMailbox();
    std::int64_t value = 0;
    EXPECT_TRUE(inbox->getIntInfo(value, VMailbox::keyUIDValidity));
    return std::to_string(value);
  }();
  RunConversation(
      *client,
      {
          {"LIST \"\" \"\"", "* LIST (\\Noselect) \"/\" \"\"\r\nTAG OK completed\r\n"},
          {"CREATE work/2024", "TAG OK completed\r\n"},
          {"CREATE \"My Mail\"", "TAG OK completed\r\n"},
          {"CREATE work/2024", "TAG NO mailbox with this name already exists\r\n"},
          {"CREATE", "TAG BAD syntax error\r\n"},
          {"LIST \"\" \"My Mail\"",
           "* LIST (\\Unmarked \\HasNoChildren) \"/\" \"My Mail\"\r\nTAG OK completed\r\n"},
          {"LIST \"\" INBOX",
           "* LIST (\\Marked \\HasNoChildren) \"/\" INBOX\r\nTAG OK completed\r\n"},
          {"LIST \"\" w%", "* LIST (\\Noselect \\HasChildren) \"/\" work\r\nTAG OK completed\r\n"},
          {"LIST work/ *",
           "* LIST (\\Unmarked \\HasNoChildren) \"/\" work/2024\r\nTAG OK completed\r\n"},
          {"SUBSCRIBE work/2024", "TAG OK subscribed\r\n"},
          {"SUBSCRIBE work/2024", "TAG OK subscribed\r\n"},
          {"SUBSCRIBE gone", "TAG OK subscribed\r\n"},
          {"LSUB \"\" *",
           "* LSUB (\\Unmarked \\HasNoChildren) \"/\" work/2024\r\n* LSUB (\\Noselect "
           "\\HasNoChildren) \"/\" gone\r\n"
           "TAG OK completed\r\n"},
          {"UNSUBSCRIBE gone", "TAG OK unsubscribed\r\n"},
          {"LSUB work *",
           "* LSUB (\\Unmarked \\HasNoChildren) \"/\" work/2024\r\nTAG OK completed\r\n"},
          {"STATUS INBOX (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)",
           "* STATUS INBOX (MESSAGES 1 UNSEEN 1 UIDNEXT 2 UIDVALIDITY " + uidValidity +
               ")\r\nTAG OK completed\r\n"},
          {"STATUS INBOX (BOGUS)", "TAG BAD syntax error\r\n"},
          {"STATUS ../etc (MESSAGES)", "TAG NO mailbox does not exist\r\n"},
          {"STATUS nothere (MESSAGES)", "TAG NO mailbox does not exist\r\n"},
          // LF-only text is stored with CR LF.
          {"APPEND \"My Mail\" (\\Seen \\Flagged) \"05-Mar-1998 14:07:09 +0000\" {12+}\r\n"
           "a: b\n\nbody\n",
           "TAG OK [APPENDUID NUMBER 1] APPEND completed\r\n"},
          {"STATUS \"My Mail\" (MESSAGES UNSEEN)",
           "* STATUS \"My Mail\" (MESSAGES 1 UNSEEN 0)\r\nTAG OK completed\r\n"},
          {"APPEND nothere {1+}\r\nx", "TAG NO [TRYCREATE] mailbox does not exist\r\n"},
          {std::string("APPEND INBOX {3+}\r\na\0b", 22),
           "TAG NO a message may not contain NUL bytes\r\n"},
          {"APPEND INBOX \"not a date\" {1+}\r\nx", "TAG BAD syntax error\r\n"},
          {"RENAME \"My Mail\" Kept", "TAG OK completed\r\n"},
          {"RENAME ../x y", "TAG NO mailbox does not exist\r\n"},
          {"DELETE Kept", "TAG OK completed\r\n"},
          {"DELETE Kept", "TAG NO mailbox not found\r\n"},
          {"SELECT nothere", "TAG NO mailbox does not exist\r\n"},
          {"SELECT ~user", "TAG NO mailbox does not exist\r\n"},
          {"EXPUNGE", "TAG BAD no mailbox selected\r\n"},
          // RFC 3501 6.3.3: the superior names are created as needed.
          {"CREATE a/b/c", "TAG OK completed\r\n"},
          {"LIST \"\" a/%", "* LIST (\\Noselect \\HasChildren) \"/\" a/b\r\nTAG OK completed\r\n"},
          {"LIST a/b %", "* LIST (\\Unmarked \\HasNoChildren) \"/\" a/b/c\r\nTAG OK completed\r\n"},
          {"CREATE x/y/z/", "TAG OK completed\r\n"},
          {"LIST x/y %", "* LIST (\\Noselect \\HasNoChildren) \"/\" x/y/z\r\nTAG OK completed\r\n"},
      });
}

TEST_F(VIMAPInputTest, RenameInboxMovesItsMessagesAndLeavesItsSubMailboxes) {
  store({"Subject: a\r\n\r\none\r\n", "Subject: b\r\n\r\ntwo\r\n"}, kFlagged);
  ASSERT_TRUE(open(kUser)->createMailbox("INBOX/Sub").ok());
  ASSERT_TRUE(open(kUser)->createMailbox("Taken").ok());
  auto client = login();
  // Selected in this session: the move is reported as expunges.
  client->command("s", "SELECT INBOX");
  RunConversation(
      *client, {
                   {"RENAME INBOX Taken", "TAG NO mailbox with this name already exists\r\n"},
                   {"RENAME inbox INBOX", "TAG NO mailbox with this name already exists\r\n"},
                   {"RENAME INBOX Old/Mail", "* 2 EXPUNGE\r\n* 1 EXPUNGE\r\nTAG OK completed\r\n"},
                   {"NOOP", "TAG OK completed\r\n"},
               });
  // The listing comes in the folder's order.
  std::string listing = client->command("l", "LIST \"\" *");
  std::vector<std::string> lines;
  for (std::size_t end = 0; (end = listing.find("\r\n")) != std::string::npos;
       listing.erase(0, end + 2)) {
    lines.push_back(listing.substr(0, end));
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "* LIST (\\Marked \\HasNoChildren) \"/\" Old/Mail",
                       "* LIST (\\Noselect \\HasChildren) \"/\" Old",
                       "* LIST (\\Unmarked \\HasChildren) \"/\" INBOX",
                       "* LIST (\\Unmarked \\HasNoChildren \\Archive) \"/\" Archive",
                       "* LIST (\\Unmarked \\HasNoChildren \\Drafts) \"/\" Drafts",
                       "* LIST (\\Unmarked \\HasNoChildren \\Junk) \"/\" Junk",
                       "* LIST (\\Unmarked \\HasNoChildren \\Sent) \"/\" Sent",
                       "* LIST (\\Unmarked \\HasNoChildren \\Trash) \"/\" Trash",
                       "* LIST (\\Unmarked \\HasNoChildren) \"/\" INBOX/Sub",
                       "* LIST (\\Unmarked \\HasNoChildren) \"/\" Taken", "l OK completed"}));
  EXPECT_TRUE(storedFlags().empty());
  EXPECT_EQ(storedFlags("Old/Mail"), (std::vector<messageFlags>{kFlagged, kFlagged}));
  // INBOX keeps working for delivery and for this session.
  store({"c\r\n"});
  EXPECT_EQ(client->command("n", "NOOP"), "* 1 EXISTS\r\n* 1 RECENT\r\nn OK completed\r\n");
}

// A move of INBOX that fails part-way (here the account's quota runs out after some
// copies) leaves INBOX with every message and its flags, and the new mailbox gone again.
TEST_F(VIMAPInputTest, RenameInboxThatFailsPartWayKeepsEveryMessage) {
  const std::string body(1000, 'x');
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    texts.push_back("Subject: " + std::to_string(i) + "\r\n\r\n" + body + "\r\n");
  }
  store(texts, kFlagged);
  {
    VAccountHandle account = open(kUser);
    const std::optional<VSettingsValue> used = account->getInfoForKey(VAccount::keyStorageUsed);
    ASSERT_TRUE(used.has_value() && used->asString() != nullptr);
    const std::int64_t stored = std::stoll(*used->asString());
    ASSERT_GT(stored, 4000);
    // Room for two more copies, not for four.
    ASSERT_TRUE(account->modifyOptions([stored](VSettings& settings) {
      settings.addInt(stored + 2500, VAccount::keyMaxAccountSize);
    }));
  }
  auto client = login();
  client->command("s", "SELECT INBOX");
  EXPECT_EQ(client->command("r", "RENAME INBOX Moved"),
            "r NO [OVERQUOTA] account is full (quota exceeded)\r\n");
  EXPECT_EQ(client->command("n", "NOOP"), "n OK completed\r\n");  // nothing expunged
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>(4, kFlagged)));
  EXPECT_EQ(client->command("l", "LIST \"\" Moved"), "l OK completed\r\n");
  VMailboxHandle inbox = openMailbox();
  mailboxView* view = inbox->createView(true);
  ASSERT_EQ(view->seenMessages.size(), 4u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const VMessageReader reader = inbox->messageReader(view->seenMessages[i].theID);
    EXPECT_EQ(reader(0, 100000), texts[i]);
  }
  inbox->releaseView(view);
  // Once there is room again the same rename goes through.
  ASSERT_TRUE(open(kUser)->modifyOptions(
      [](VSettings& settings) { settings.addInt(-1, VAccount::keyMaxAccountSize); }));
  EXPECT_EQ(client->command("r2", "RENAME INBOX Moved"),
            "* 4 EXPUNGE\r\n* 3 EXPUNGE\r\n* 2 EXPUNGE\r\n* 1 EXPUNGE\r\nr2 OK completed\r\n");
  EXPECT_EQ(storedFlags("Moved"), (std::vector<messageFlags>(4, kFlagged)));
}

// Neither CREATE nor COPY can fill the disk: an account holds so many mailboxes, and a new
// account has a size limit that repeated copies of its mail run into.
TEST_F(VIMAPInputTest, CreateAndCopyStopAtTheAccountsLimits) {
  std::int32_t limit = 0;
  ASSERT_TRUE(open(kUser)->options()->getInt(limit, VAccount::ruleMaxAccountSize));
  EXPECT_EQ(limit, VAccount::kNewAccountMaxSize);
  ASSERT_TRUE(open(kUser)->modifyOptions([](VSettings& settings) {
    settings.addInt(8, VAccount::keyMaxMailboxes);       // INBOX and five special folders, then two
    settings.addInt(3000, VAccount::keyMaxAccountSize);  // room for about three copies
  }));
  store({"Subject: copy me\r\n\r\n" + std::string(700, 'c') + "\r\n"});
  auto client = login();
  RunConversation(*client, {
                               {"CREATE a", "TAG OK completed\r\n"},
                               {"CREATE b/", "TAG OK completed\r\n"},
                               {"CREATE c", "TAG NO too many mailboxes in the account\r\n"},
                           });
  client->command("s", "SELECT INBOX");
  std::string reply;
  for (int copies = 0; copies < 10 && !reply.starts_with("c NO"); ++copies) {
    reply = client->command("c", "COPY 1:* a");
  }
  EXPECT_EQ(reply, "c NO [OVERQUOTA] account is full (quota exceeded)\r\n");
}

TEST_F(VIMAPInputTest, AppendStoresCRLFText) {
  auto client = login();
  const std::string appended = client->command("a", "APPEND INBOX {16+}\r\nSubject: x\n\nend");
  VMailboxHandle inbox = openMailbox();
  std::int64_t validity = 0;
  ASSERT_TRUE(inbox->getIntInfo(validity, VMailbox::keyUIDValidity));
  EXPECT_EQ(appended, "a OK [APPENDUID " + std::to_string(validity) + " 1] APPEND completed\r\n");
  mailboxView* view = inbox->createView(true);
  ASSERT_EQ(view->nSeenMessages(), 1);
  EXPECT_EQ(inbox->readMessage(view->seenMessages[0].theID, 0, 1000).value_or(""),
            "Subject: x\r\n\r\nend\r\n");
  inbox->releaseView(view);
}

TEST_F(VIMAPInputTest, SelectedState) {
  store({"Subject: a\r\n\r\none\r\n", "Subject: b\r\n\r\ntwo\r\n", "Subject: c\r\n\r\nthree\r\n"});
  VMailboxHandle inbox = openMailbox();
  std::int64_t validity = 0;
  ASSERT_TRUE(inbox->getIntInfo(validity, VMailbox::keyUIDValidity));
  inbox.reset();
  ASSERT_TRUE(open(kUser)->createMailbox("Saved").ok());
  const std::string savedValidity = std::to_string(EnsureUIDValidity(*openMailbox("Saved")));
  auto client = login();
  RunConversation(
      *client,
      {
          {"SELECT INBOX",
           "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
           "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] keywords "
           "may be added\r\n"
           "* 3 EXISTS\r\n* 3 RECENT\r\n* OK [UIDVALIDITY " +
               std::to_string(validity) +
               "] UIDs valid\r\n* OK [UIDNEXT 4] predicted next UID\r\n"
               "* OK [UNSEEN 1] message 1 is first unseen\r\n"
               "* OK [HIGHESTMODSEQ 4] highest mod-sequence\r\nTAG OK [READ-WRITE] SELECT "
               "completed\r\n"},
          {"FETCH 1:* (UID FLAGS RFC822.SIZE)",
           "* 1 FETCH (UID 1 FLAGS (\\Recent) RFC822.SIZE 19)\r\n"
           "* 2 FETCH (UID 2 FLAGS (\\Recent) RFC822.SIZE 19)\r\n"
           "* 3 FETCH (UID 3 FLAGS (\\Recent) RFC822.SIZE 21)\r\nTAG OK completed\r\n"},
          {"FETCH 2 BODY.PEEK[HEADER]",
           "* 2 FETCH (BODY[HEADER] {14}\r\nSubject: b\r\n\r\n)\r\nTAG OK completed\r\n"},
          {"FETCH 1 BODY.PEEK[HEADER.FIELDS (subject X-None)]",
           "* 1 FETCH (BODY[HEADER.FIELDS (subject X-None)] {14}\r\nSubject: a\r\n\r\n)\r\n"
           "TAG OK completed\r\n"},
          {"FETCH 1 BODY.PEEK[HEADER.FIELDS.NOT (Subject)]",
           "* 1 FETCH (BODY[HEADER.FIELDS.NOT (Subject)] {2}\r\n\r\n)\r\nTAG OK completed\r\n"},
          {"FETCH 1 BODY.PEEK[HEADER.FIELDS ()]", "TAG BAD syntax error\r\n"},
          {"UID FETCH 3 BODY[TEXT]",
           "* 3 FETCH (UID 3 BODY[TEXT] {7}\r\nthree\r\n FLAGS (\\Seen \\Recent))\r\n"
           "TAG OK completed\r\n"},
          {"STORE 1 +FLAGS (\\Deleted \\Flagged)",
           "* 1 FETCH (FLAGS (\\Deleted \\Flagged \\Recent))\r\nTAG OK completed\r\n"},
          {"UID STORE 2 +FLAGS.SILENT (\\Answered)", "TAG OK completed\r\n"},
          {"STORE 3:2 -FLAGS (\\Seen)",
           "* 2 FETCH (FLAGS (\\Answered \\Recent))\r\n* 3 FETCH (FLAGS (\\Recent))\r\n"
           "TAG OK completed\r\n"},
          {"STORE 1 FLAGS", "TAG BAD syntax error\r\n"},
          {"STORE 0 FLAGS (\\Seen)", "TAG BAD syntax error\r\n"},
          {"SEARCH DELETED", "* SEARCH 1\r\nTAG OK completed\r\n"},
          {"UID SEARCH ANSWERED", "* SEARCH 2\r\nTAG OK completed\r\n"},
          {"SEARCH 2:* UNDELETED", "* SEARCH 2 3\r\nTAG OK completed\r\n"},
          {"COPY 1:2 Saved", "TAG OK [COPYUID " + savedValidity + " 1:2 1:2] COPY completed\r\n"},
          {"COPY 1 INBOX", "TAG NO cannot copy to the same mailbox\r\n"},
          {"COPY 1 Missing", "TAG NO [TRYCREATE] mailbox does not exist\r\n"},
          {"UID BOGUS 1", "TAG BAD unknown UID command\r\n"},
          {"UID EXPUNGE 2:3", "TAG OK completed\r\n"},
          {"EXPUNGE", "* 1 EXPUNGE\r\nTAG OK completed\r\n"},
          {"FETCH * UID", "* 2 FETCH (UID 3)\r\nTAG OK completed\r\n"},
          {"CHECK", "TAG OK completed\r\n"},
          {"CLOSE", "TAG OK completed\r\n"},
          {"FETCH 1 FLAGS", "TAG BAD no mailbox selected\r\n"},
      });
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{kAnswered, 0}));
  // The copies keep their flags, \Deleted included.
  EXPECT_EQ(storedFlags("Saved"),
            (std::vector<messageFlags>{static_cast<messageFlags>(kDeleted | kFlagged), kAnswered}));
}

// UIDPLUS: UID EXPUNGE removes only the deleted messages it names, and COPY names the
// copies' UIDs in the order of their originals.
TEST_F(VIMAPInputTest, UIDExpungeAndCopyUIDs) {
  store({"a\r\n", "b\r\n", "c\r\n", "d\r\n"}, kDeleted);
  ASSERT_TRUE(open(kUser)->createMailbox("Saved").ok());
  const std::string savedValidity = std::to_string(EnsureUIDValidity(*openMailbox("Saved")));
  auto client = login();
  client->command("s", "SELECT INBOX");
  RunConversation(*client, {
                               {"UID EXPUNGE 2,4:3",
                                "* 4 EXPUNGE\r\n* 3 EXPUNGE\r\n* 2 EXPUNGE\r\n"
                                "TAG OK completed\r\n"},
                               {"UID EXPUNGE 2", "TAG OK completed\r\n"},
                               {"UID EXPUNGE x", "TAG BAD syntax error\r\n"},
                               {"UID COPY 1 Saved",
                                "TAG OK [COPYUID " + savedValidity + " 1 1] COPY completed\r\n"},
                           });
  EXPECT_EQ(storedFlags().size(), 1u);
  store({"e\r\n", "f\r\n", "g\r\n"});
  EXPECT_EQ(client->command("n", "NOOP"), "* 4 EXISTS\r\n* 4 RECENT\r\nn OK completed\r\n");
  // UIDs 1, 5 and 7 become 2, 3 and 4 in the copy.
  EXPECT_EQ(client->command("c", "UID COPY 1,5,7 Saved"),
            "c OK [COPYUID " + savedValidity + " 1,5,7 2:4] COPY completed\r\n");
}

TEST_F(VIMAPInputTest, ExamineOnlyState) {
  store({"a\r\n", "b\r\n"}, kDeleted);
  auto client = login();
  const std::string selected = client->command("e", "EXAMINE INBOX");
  EXPECT_TRUE(selected.ends_with("e OK [READ-ONLY] EXAMINE completed\r\n")) << selected;
  RunConversation(
      *client,
      {
          {"STORE 1 +FLAGS (\\Seen)", "TAG NO mailbox is open for EXAMINE only\r\n"},
          {"FETCH 1 FLAGS", "* 1 FETCH (FLAGS (\\Deleted \\Recent))\r\nTAG OK completed\r\n"},
          {"EXPUNGE", "TAG OK completed\r\n"},
          {"CLOSE", "TAG OK completed\r\n"},
      });
  // Nothing was removed.
  EXPECT_EQ(storedFlags().size(), 2u);
  // A failed SELECT leaves no mailbox selected.
  EXPECT_TRUE(
      client->command("s", "SELECT INBOX").ends_with("s OK [READ-WRITE] SELECT completed\r\n"));
  EXPECT_EQ(client->command("s", "SELECT missing"), "s NO mailbox does not exist\r\n");
  EXPECT_EQ(client->command("n", "NOOP"), "n OK completed\r\n");
  EXPECT_EQ(client->command("f", "FETCH 1 FLAGS"), "f BAD no mailbox selected\r\n");
}

TEST_F(VIMAPInputTest, ExamineLeavesTheRecentMarks) {
  store({"a\r\n", "b\r\n"});
  auto examiner = login();
  auto selecter = login();
  const auto recentCount = [](VIMAPClient& client, std::string_view command) {
    const std::string reply = client.command("s", command);
    const std::size_t end = reply.find(" RECENT\r\n");
    return end == std::string::npos
               ? "none in " + reply
               : reply.substr(reply.rfind("* ", end) + 2, end - reply.rfind("* ", end) - 2);
  };
  EXPECT_EQ(recentCount(*examiner, "EXAMINE INBOX"), "2");
  EXPECT_EQ(recentCount(*selecter, "SELECT INBOX"), "2");
  EXPECT_EQ(selecter->command("c", "CLOSE"), "c OK completed\r\n");
  EXPECT_EQ(recentCount(*examiner, "EXAMINE INBOX"), "0");
  // A message that arrives while only the examiner looks stays recent for the next SELECT.
  store({"c\r\n"});
  EXPECT_EQ(examiner->command("n", "NOOP"), "* 3 EXISTS\r\n* 1 RECENT\r\nn OK completed\r\n");
  EXPECT_EQ(examiner->command("c", "CLOSE"), "c OK completed\r\n");
  EXPECT_EQ(recentCount(*selecter, "SELECT INBOX"), "1");
  EXPECT_EQ(recentCount(*examiner, "EXAMINE INBOX"), "0");
}

TEST_F(VIMAPInputTest, TwoSessionsSeeEachOthersChanges) {
  store({"a\r\n", "b\r\n", "c\r\n"});
  auto first = login();
  auto second = login();
  first->command("s", "SELECT INBOX");
  second->command("s", "SELECT INBOX");
  EXPECT_EQ(first->command("a", "STORE 2 +FLAGS.SILENT (\\Deleted)"), "a OK completed\r\n");
  EXPECT_EQ(second->command("b", "NOOP"), "* 2 FETCH (FLAGS (\\Deleted))\r\nb OK completed\r\n");
  EXPECT_EQ(first->command("c", "EXPUNGE"), "* 2 EXPUNGE\r\nc OK completed\r\n");
  // Not during FETCH: a removed message is only reported, and answered with NO.
  EXPECT_EQ(second->command("d", "FETCH 2 FLAGS"),
            "* 2 FETCH (FLAGS ())\r\nd NO some messages have been expunged\r\n");
  EXPECT_EQ(second->command("e", "NOOP"), "* 2 EXPUNGE\r\ne OK completed\r\n");
  // A delivery reaches an idling session at once.
  EXPECT_EQ(second->command("i", "IDLE"), "+ idling\r\n");
  const auto started = std::chrono::steady_clock::now();
  store({"d\r\n"});
  EXPECT_EQ(second->readLine(2), "* 3 EXISTS\r\n");
  EXPECT_EQ(second->readLine(2), "* 1 RECENT\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  second->send("DONE\r\n");
  EXPECT_EQ(second->readLine(), "i OK completed\r\n");
  // The first session took over the Recent marks of a and c; d is new to it.
  EXPECT_EQ(first->command("f", "NOOP"), "* 3 EXISTS\r\n* 3 RECENT\r\nf OK completed\r\n");
  EXPECT_EQ(second->command("i", "IDLE"), "+ idling\r\n");
  second->send("STOP\r\n");
  EXPECT_EQ(second->readLine(), "i NO the DONE keyword missing\r\n");
}

// Two sync clients on one mailbox: a UID that another session's EXPUNGE removed names no
// message, so UID FETCH, STORE and COPY pass over it and still succeed; only the sequence
// number form answers NO until the EXPUNGE has been reported.
TEST_F(VIMAPInputTest, UIDCommandsPassOverMessagesRemovedElsewhere) {
  store({"a\r\n", "b\r\n", "c\r\n"});
  ASSERT_TRUE(open(kUser)->createMailbox("Saved").ok());
  const std::string savedValidity = std::to_string(EnsureUIDValidity(*openMailbox("Saved")));
  auto first = login();
  auto second = login();
  first->command("s", "SELECT INBOX");
  second->command("s", "SELECT INBOX");
  EXPECT_EQ(first->command("a", "STORE 2 +FLAGS.SILENT (\\Deleted)"), "a OK completed\r\n");
  EXPECT_EQ(first->command("e", "EXPUNGE"), "* 2 EXPUNGE\r\ne OK completed\r\n");
  RunConversation(
      *second,
      {
          {"UID FETCH 1:* (FLAGS)",
           "* 1 FETCH (UID 1 FLAGS ())\r\n* 3 FETCH (UID 3 FLAGS ())\r\nTAG OK completed\r\n"},
          {"UID FETCH 2 BODY[]", "TAG OK completed\r\n"},
          {"UID STORE 2 +FLAGS (\\Seen)", "TAG OK completed\r\n"},
          {"UID STORE 2:3 +FLAGS (\\Flagged)",
           "* 3 FETCH (FLAGS (\\Flagged) UID 3)\r\nTAG OK completed\r\n"},
          {"FETCH 2 FLAGS", "* 2 FETCH (FLAGS ())\r\nTAG NO some messages have been expunged\r\n"},
          {"UID COPY 2:3 Saved",
           "* 2 EXPUNGE\r\nTAG OK [COPYUID " + savedValidity + " 3 1] COPY completed\r\n"},
      });
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{0, kFlagged}));
  EXPECT_EQ(storedFlags("Saved"), (std::vector<messageFlags>{kFlagged}));
}

// Every BODY and TEXT key is answered from one pass over each message, and a command may name
// only so many heavy keys, each with a text of limited length.
TEST_F(VIMAPInputTest, SearchKeysHaveLimitsAndShareOnePass) {
  store(
      {"Subject: one\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
       "Content-Type: text/plain\r\n\r\nalpha beta\r\n--b\r\n"
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "Z2FtbWE=\r\n--b--\r\n",  // "gamma"
       "Subject: two\r\n\r\nbeta delta\r\n", "Subject: alpha\r\n\r\nnothing\r\n"});
  auto client = login();
  client->command("s", "SELECT INBOX");
  std::string keys32;
  for (int i = 0; i < 32; ++i) {
    keys32 += i % 2 == 0 ? " BODY a" : " SUBJECT o";
  }
  const std::string tooMany =
      "TAG BAD too many header and text keys in one SEARCH (at most 32)\r\n";
  const std::string tooLong = "TAG BAD search text too long (at most 1000 bytes)\r\n";
  RunConversation(
      *client,
      {
          {"SEARCH BODY alpha", "* SEARCH 1\r\nTAG OK completed\r\n"},
          {"SEARCH TEXT alpha", "* SEARCH 1 3\r\nTAG OK completed\r\n"},
          {"SEARCH BODY gamma BODY beta", "* SEARCH 1\r\nTAG OK completed\r\n"},
          {"SEARCH OR BODY gamma BODY delta NOT TEXT alpha", "* SEARCH 2\r\nTAG OK completed\r\n"},
          {"SEARCH BODY beta NOT BODY gamma SUBJECT two", "* SEARCH 2\r\nTAG OK completed\r\n"},
          {"SEARCH" + keys32, "* SEARCH 1 2\r\nTAG OK completed\r\n"},
          {"SEARCH" + keys32 + " TEXT x", tooMany},
          {"SEARCH" + keys32 + " NOT HEADER X-A y", tooMany},
          {"SEARCH" + keys32 + " SENTBEFORE 1-Jan-2020", tooMany},
          {"SEARCH BODY \"" + std::string(1000, 'q') + "\"", "* SEARCH\r\nTAG OK completed\r\n"},
          {"SEARCH BODY \"" + std::string(1001, 'q') + "\"", tooLong},
          {"SEARCH HEADER " + std::string(1001, 'h') + " x", tooLong},
          {"SEARCH BODY", "TAG BAD syntax error\r\n"},
      });
}

// A long SEARCH lets the mailbox's lock go between its batches: a delivery to the mailbox
// made while it runs is stored at once, and the search still answers for its snapshot.
TEST_F(VIMAPInputTest, SearchLetsDeliveryInBetweenItsBatches) {
  store({"Subject: a\r\n\r\nneedle\r\n", "Subject: b\r\n\r\nhay\r\n",
         "Subject: c\r\n\r\nneedle\r\n"});
  std::atomic<int> batches{0};
  std::atomic<bool> deliveredInTime{false};
  VStreamDispatch searching(&module_, [&] {
    auto session = std::make_unique<VIMAPInput>();
    session->setSearchBatches(1, [&] {
      if (batches++ != 0) {
        return;
      }
      std::future<void> delivery =
          std::async(std::launch::async, [this] { store({"Subject: d\r\n\r\nneedle\r\n"}); });
      deliveredInTime = delivery.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    return session;
  });
  searching.setMaxStreams(1);
  auto [clientSocket, server] = nettest::LoopbackPair();
  ASSERT_TRUE(searching.putJobSocket(std::move(server), kClientAddress));
  VIMAPClient client(std::move(clientSocket));
  client.readLine();
  client.command("l", std::string("LOGIN ") + kUser + " \"" + kPassword + "\"");
  client.command("s", "SELECT INBOX");
  EXPECT_EQ(client.command("f", "SEARCH BODY needle"),
            "* SEARCH 1 3\r\n* 4 EXISTS\r\n* 4 RECENT\r\nf OK completed\r\n");
  EXPECT_TRUE(deliveredInTime.load());
  EXPECT_EQ(batches.load(), 2);
  searching.close();
}

TEST_F(VIMAPInputTest, StalledReaderDoesNotHoldUpDelivery) {
  const std::string large(400000, 'x');
  store({"Subject: big\r\n\r\n" + large + "\r\n", "Subject: big\r\n\r\n" + large + "\r\n"});
  auto client = login(true);
  client->command("s", "SELECT INBOX");
  // The client asks for both texts and reads nothing.
  ASSERT_TRUE(client->send("f FETCH 1:2 BODY.PEEK[]\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> stored{false};
  std::thread delivery([&] {
    store({"Subject: small\r\n\r\nhi\r\n"});
    stored = true;
  });
  EXPECT_TRUE(nettest::WaitUntil([&] { return stored.load(); }, std::chrono::seconds(5)));
  delivery.join();
}

}  // namespace

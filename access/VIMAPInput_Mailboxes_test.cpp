// The IMAP session's mailbox commands in the authenticated state: CREATE, DELETE, RENAME
// (of INBOX too), SUBSCRIBE, LIST and LSUB with their extensions, the special folders, STATUS,
// APPEND, QUOTA, the names in modified UTF-7 and the account's limits.

#include "access/VIMAPInput.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/VIMAPTestSupport.h"

namespace {

using namespace imaptest;

// SPECIAL-USE and CREATE-SPECIAL-USE (RFC 6154, its examples among the cases): a new account
// has its special folders; an older one gets the missing ones, subscribed, at its first
// login, once.
TEST_F(VIMAPInputTest, SpecialFoldersAndCreateSpecialUse) {
  {
    // The handle lives only in this block, so it is gone before the session logs in.
    VAccountHandle account = open(kUser);
    // A fresh account already holds every entry of kSpecialFolders.
    for (const VAccount::VSpecialFolder& folder : VAccount::kSpecialFolders) {
      EXPECT_TRUE(account->mailboxExists(folder.name, nullptr)) << folder.name;
    }
    // As an account made before there were special folders, with its own Sent.
    for (const std::string_view name : {"Drafts", "Trash", "Junk"}) {
      ASSERT_TRUE(account->removeMailbox(name, false).ok());
    }
    // Clearing keySpecialFoldersMade makes login see an account whose special folders were never
    // made, so login calls createSpecialFolders.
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
  // Checks the special-use attributes of the made folders, CREATE-SPECIAL-USE's single known use
  // and its syntax errors, and that a use follows a renamed mailbox. It also checks that CREATE of
  // an existing special name fails, and that a special folder with a child shows \HasChildren
  // while the child has no special use.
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
  // The Trash deleted in the conversation is not made again, because the first login set the made
  // flag.
  EXPECT_EQ(again->command("l", "LIST \"\" Trash"), "l OK completed\r\n");
}

// LIST-EXTENDED (RFC 5258) and LIST-STATUS (RFC 5819), after the RFCs' examples. Each
// pattern matches one name, so the order of the folders on the disk does not matter.
TEST_F(VIMAPInputTest, ListExtendedAndListStatus) {
  // INBOX gets one message flagged \Seen, so its STATUS UNSEEN is 0 while its \Marked shows it is
  // recent.
  store({"Subject: a\r\n\r\none\r\n"}, kSeen);
  auto client = login();
  // Fruit/Peach is subscribed but never created, which gives the \NonExistent case. Fruit itself
  // exists only as the folder above Banana.
  for (const char* command : {"CREATE Fruit/Banana", "CREATE Tofu", "SUBSCRIBE Fruit/Banana",
                              "SUBSCRIBE Fruit/Peach", "SUBSCRIBE Tofu"}) {
    ASSERT_TRUE(client->command("c", command).starts_with("c OK")) << command;
  }
  const std::string none = "\\Unmarked \\HasNoChildren";
  const std::string ok = "TAG OK completed\r\n";
  // Covers the subscription listing with a missing name, and RECURSIVEMATCH listing Fruit with
  // CHILDINFO. It also covers REMOTE with several patterns, SPECIAL-USE dropping Tofu and INBOX,
  // and the unknown return option X-LATER ignored. Next come STATUS lines after the selectable
  // names but none after the Fruit folder, and the syntax errors of each option kind.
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
  // The limit is 10 * 1024 bytes, and the QUOTA answer shows it as 10, in units of 1024 bytes.
  ASSERT_TRUE(open(kUser)->modifyOptions(
      [](VSettings& settings) { settings.addInt(10 * 1024, VAccount::keyMaxAccountSize); }));
  // The one message is stored flagged \Deleted, so the STATUS below has something for DELETED and
  // DELETED-STORAGE.
  store({"Subject: a\r\n\r\n" + std::string(1500, 'a') + "\r\n"}, kDeleted);
  std::int64_t used = 0;
  ASSERT_TRUE(open(kUser)->getIntInfo(used, VAccount::keyStorageUsed));
  // The expected usage is rounded up to whole units of 1024 bytes, as the server reports it.
  const std::string quota =
      "* QUOTA \"\" (STORAGE " + std::to_string((used + 1023) / 1024) + " 10)\r\n";
  auto client = login();
  // Every mailbox shares the root "", and GETQUOTA on any other root gets NO. A 9000-byte APPEND
  // on top of the stored message passes 10 * 1024 bytes and gets [OVERQUOTA].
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
  // With the limit set to -1 the account has no limit, and no quota root is reported at all.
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
  // Names arrive in modified UTF-7 and are answered in it. An 8-bit literal name is taken as it is
  // and listed encoded. A lone '&' stays in the account and goes out as "&-". RENAME, SUBSCRIBE,
  // APPEND, STATUS, GETQUOTAROOT and DELETE all take the wire form.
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
  // SELECT by the wire name opens the mailbox stored under the UTF-8 name.
  EXPECT_EQ(client->command("s", "SELECT &ZeVnLIqe-").substr(0, 9), "* FLAGS (");
  VAccountHandle account = open(kUser);
  // The account holds these names in their UTF-8 form, not in the wire form the client sent.
  for (const char* stored :
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "Tom & Jerry"}) {
    EXPECT_TRUE(account->mailboxExists(stored, nullptr)) << stored;
  }
  // The 8-bit name was deleted in the conversation through its wire form.
  EXPECT_FALSE(account->mailboxExists("caf\xC3\xA9", nullptr));
  // The wire form was never a stored name: CREATE stored the decoded name, which RENAME then
  // changed.
  EXPECT_FALSE(account->mailboxExists("Entw&APw-rfe", nullptr));
}

// Names clients stored in modified UTF-7 before the server decoded them are renamed to UTF-8
// at the next login, once, subscriptions included; other names stay as they are.
TEST_F(VIMAPInputTest, NamesStoredInModifiedUTF7AreRenamedOnce) {
  {
    // createMailbox on the account stores the names exactly as given, as an older server would
    // have done.
    VAccountHandle account = open(kUser);
    for (const char* name :
         {"Entw&APw-rfe", "Entw&APw-rfe/2024", "&U,BTFw-/&ZeVnLIqe-", "Tom & Jerry", "A&-B"}) {
      ASSERT_TRUE(account->createMailbox(name).ok()) << name;
    }
    // Removing this info makes the coming login run the one-time renaming.
    ASSERT_TRUE(account->updateInfo(std::nullopt, "#MailboxNamesInUTF8", true));
    ASSERT_TRUE(account->modifyOptions([](VSettings& options) {
      // The subscriptions too are stored in the wire form, so the renaming must convert them.
      options.addArray({VSettingsValue("Entw&APw-rfe"), VSettingsValue("Tom & Jerry")},
                       VIMAPInput::keySubscription);
    }));
  }
  auto client = login();
  // The subscriptions now name the renamed mailboxes. Entw&APw-rfe shows \HasChildren because its
  // child 2024 moved along with it.
  EXPECT_EQ(client->command("l", "LSUB \"\" *"),
            "* LSUB (\\Unmarked \\HasChildren) \"/\" Entw&APw-rfe\r\n"
            "* LSUB (\\Unmarked \\HasNoChildren) \"/\" \"Tom &- Jerry\"\r\nl OK completed\r\n");
  VAccountHandle account = open(kUser);
  // "A&-B" became "A&B", while "Tom & Jerry" kept its name.
  for (const char* name :
       {"Entw\xC3\xBCrfe", "Entw\xC3\xBCrfe/2024",
        "\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "Tom & Jerry", "A&B"}) {
    EXPECT_TRUE(account->mailboxExists(name, nullptr)) << name;
  }
  // Once only: a name written in that form later is a name like any other.
  ASSERT_TRUE(account->createMailbox("Later&APw-").ok());
  auto again = login();
  // The second login does not rename it, because the renaming is not run again.
  EXPECT_TRUE(account->mailboxExists("Later&APw-", nullptr));
}

TEST_F(VIMAPInputTest, AuthenticatedState) {
  store({"Subject: one\r\n\r\nbody\r\n"});
  auto client = login();
  // Reads INBOX's UID validity, which the STATUS answer must repeat.
  const std::string uidValidity = [&] {
    VMailboxHandle inbox = openMailbox();
    std::int64_t value = 0;
    EXPECT_TRUE(inbox->getIntInfo(value, VMailbox::keyUIDValidity));
    return std::to_string(value);
  }();
  // Covers the delimiter query and CREATE of missing superior names, including a folder made with
  // a trailing slash. It also covers SUBSCRIBE twice, and a subscription to a missing name listed
  // \Noselect. Further checks: names escaping the account refused as not existing, APPEND storing
  // LF-only text with CR LF and refusing NUL bytes, and a second DELETE of the same name failing.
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
  // INBOX/Sub must stay below INBOX, since the rename moves only the messages.
  ASSERT_TRUE(open(kUser)->createMailbox("INBOX/Sub").ok());
  ASSERT_TRUE(open(kUser)->createMailbox("Taken").ok());
  auto client = login();
  // Selected in this session: the move is reported as expunges.
  client->command("s", "SELECT INBOX");
  // A taken name, and INBOX itself in any case, are refused. The move then reports its expunges
  // from the highest number down.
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
  // Each round takes the text up to the next CR LF and erases it with its CR LF. The loop ends
  // when no CR LF is left.
  for (std::size_t end = 0; (end = listing.find("\r\n")) != std::string::npos;
       listing.erase(0, end + 2)) {
    lines.push_back(listing.substr(0, end));
  }
  // Sorted because the listing follows the folder's order on disk.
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
  // INBOX is left empty, and the moved messages keep their \Flagged flags.
  EXPECT_TRUE(storedFlags().empty());
  EXPECT_EQ(storedFlags("Old/Mail"), (std::vector<messageFlags>{kFlagged, kFlagged}));
  // INBOX keeps working for delivery and for this session.
  store({"c\r\n"});
  // A new delivery to INBOX reaches this session as EXISTS and RECENT.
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
    // Four messages of over 1000 bytes each must use more than 4000 bytes.
    ASSERT_GT(stored, 4000);
    // Room for two more copies, not for four.
    ASSERT_TRUE(account->modifyOptions([stored](VSettings& settings) {
      // 2500 bytes leave room for two copies of about 1000 bytes each, so the third copy runs out
      // of quota.
      settings.addInt(stored + 2500, VAccount::keyMaxAccountSize);
    }));
  }
  auto client = login();
  client->command("s", "SELECT INBOX");
  // The quota failure partway is answered with [OVERQUOTA].
  EXPECT_EQ(client->command("r", "RENAME INBOX Moved"),
            "r NO [OVERQUOTA] account is full (quota exceeded)\r\n");
  // NOOP reports no expunges, because nothing left INBOX.
  EXPECT_EQ(client->command("n", "NOOP"), "n OK completed\r\n");  // nothing expunged
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>(4, kFlagged)));
  EXPECT_EQ(client->command("l", "LIST \"\" Moved"), "l OK completed\r\n");
  VMailboxHandle inbox = openMailbox();
  mailboxView* view = inbox->createView(true);
  ASSERT_EQ(view->seenMessages.size(), 4u);
  // Each message reads back exactly as it was stored.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const VMessageReader reader = inbox->messageReader(view->seenMessages[i].theID);
    EXPECT_EQ(reader(0, 100000), texts[i]);
  }
  inbox->releaseView(view);
  // Once there is room again the same rename goes through.
  ASSERT_TRUE(open(kUser)->modifyOptions(
      [](VSettings& settings) { settings.addInt(-1, VAccount::keyMaxAccountSize); }));
  // All four messages go, reported from number 4 down to 1.
  EXPECT_EQ(client->command("r2", "RENAME INBOX Moved"),
            "* 4 EXPUNGE\r\n* 3 EXPUNGE\r\n* 2 EXPUNGE\r\n* 1 EXPUNGE\r\nr2 OK completed\r\n");
  EXPECT_EQ(storedFlags("Moved"), (std::vector<messageFlags>(4, kFlagged)));
}

// Neither CREATE nor COPY can fill the disk: an account holds so many mailboxes, and a new
// account has a size limit that repeated copies of its mail run into.
TEST_F(VIMAPInputTest, CreateAndCopyStopAtTheAccountsLimits) {
  std::int32_t limit = 0;
  // A new account comes with the default size limit kNewAccountMaxSize.
  ASSERT_TRUE(open(kUser)->options()->getInt(limit, VAccount::ruleMaxAccountSize));
  EXPECT_EQ(limit, VAccount::kNewAccountMaxSize);
  ASSERT_TRUE(open(kUser)->modifyOptions([](VSettings& settings) {
    settings.addInt(8, VAccount::keyMaxMailboxes);       // INBOX and five special folders, then two
    settings.addInt(3000, VAccount::keyMaxAccountSize);  // room for about three copies
  }));
  store({"Subject: copy me\r\n\r\n" + std::string(700, 'c') + "\r\n"});
  auto client = login();
  // The folder "b/" counts against the limit like a mailbox, so "c" is refused.
  RunConversation(*client, {
                               {"CREATE a", "TAG OK completed\r\n"},
                               {"CREATE b/", "TAG OK completed\r\n"},
                               {"CREATE c", "TAG NO too many mailboxes in the account\r\n"},
                           });
  client->command("s", "SELECT INBOX");
  std::string reply;
  // At most ten copies are tried, stopping at the first NO.
  for (int copies = 0; copies < 10 && !reply.starts_with("c NO"); ++copies) {
    reply = client->command("c", "COPY 1:* a");
  }
  EXPECT_EQ(reply, "c NO [OVERQUOTA] account is full (quota exceeded)\r\n");
}

// The stored text has CR LF for each LF, and a final CR LF after "end".
TEST_F(VIMAPInputTest, AppendStoresCRLFText) {
  auto client = login();
  const std::string appended = client->command("a", "APPEND INBOX {16+}\r\nSubject: x\n\nend");
  VMailboxHandle inbox = openMailbox();
  std::int64_t validity = 0;
  ASSERT_TRUE(inbox->getIntInfo(validity, VMailbox::keyUIDValidity));
  // APPENDUID carries INBOX's UID validity and UID 1 for the first message.
  EXPECT_EQ(appended, "a OK [APPENDUID " + std::to_string(validity) + " 1] APPEND completed\r\n");
  mailboxView* view = inbox->createView(true);
  ASSERT_EQ(view->nSeenMessages(), 1);
  EXPECT_EQ(inbox->readMessage(view->seenMessages[0].theID, 0, 1000).value_or(""),
            "Subject: x\r\n\r\nend\r\n");
  inbox->releaseView(view);
}

}  // namespace

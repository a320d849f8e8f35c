// Mailbox folders of an account: one scripted table of operations with the files each leaves,
// then listings, info entries, text-mailbox accounts and account entries.

#include "accounts/VAccount.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"

namespace {

class VAccountFilesTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    ASSERT_TRUE(VDomain::MainDomain()->createAccount("user", "macnt").ok());
    ASSERT_TRUE(VDomain::MainDomain()->createAccount("plain", "mbox").ok());
    account_ = open("user");
    // The tables below start from an INBOX alone; the special folders have a test of their own.
    for (const VAccount::VSpecialFolder& folder : VAccount::kSpecialFolders) {
      ASSERT_TRUE(account_->removeMailbox(folder.name, false).ok()) << folder.name;
    }
  }
  void TearDown() override {
    account_.reset();
    VAccountsTest::TearDown();
  }
  std::string inUser(const std::string& path) const { return "Accounts/user.macnt/" + path; }

  std::vector<std::string> list(std::string_view pattern, std::string_view ref = {}) {
    std::optional<std::vector<std::string>> names = account_->listMailboxes(pattern, ref);
    EXPECT_TRUE(names.has_value()) << pattern << " in " << ref;
    std::vector<std::string> sorted = names.value_or(std::vector<std::string>{});
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  VAccountHandle account_;
};

enum class Op { kCreate, kRemove, kRemoveAll, kRename, kRenameAll };

struct Step {
  Op op;
  std::string name;
  std::string newName;  // for renames
  std::string error;    // "" for success
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST_F(VAccountFilesTest, OperationsLeaveTheFilesOfTheTable) {
  const std::vector<Step> steps = {
      {Op::kCreate, "Sent", "", "", {"Sent.mbox"}, {}},
      {Op::kCreate, "sent.mbox", "", "mailbox with this name already exists", {}, {}},
      {Op::kCreate, "Drafts.mbox", "", "", {"Drafts.mbox"}, {"Drafts.mbox.mbox"}},
      {Op::kCreate, "notes.txt", "", "", {"notes.txt.mbox"}, {}},
      {Op::kCreate, "Work/", "", "", {"Work.folder"}, {"Work.mbox"}},
      {Op::kCreate, "Work/", "", "mailbox with this name already exists", {}, {}},
      {Op::kCreate, "Work/Jobs", "", "", {"Work.folder/Jobs.mbox"}, {}},
      // The folders above a new mailbox or folder are made as needed (RFC 3501 6.3.3).
      {Op::kCreate, "Deep/er/box", "", "", {"Deep.folder/er.folder/box.mbox"}, {}},
      {Op::kCreate, "Far/away/", "", "", {"Far.folder/away.folder"}, {"Far.mbox"}},
      {Op::kCreate, "Inner/box", "", "", {"Inner.folder/box.mbox"}, {}},
      {Op::kCreate, "inbox", "", "mailbox with this name already exists", {}, {}},
      {Op::kCreate, "", "", "bad mailbox name", {}, {}},
      {Op::kCreate, "#news", "", "bad mailbox name", {}, {}},
      {Op::kCreate, "a/../b", "", "bad mailbox name", {}, {}},
      {Op::kCreate, "~root", "", "bad mailbox name", {}, {}},
      {Op::kCreate, "x//y", "", "bad mailbox name", {}, {}},
      {Op::kCreate, ".mbox", "", "bad mailbox name", {}, {}},
      {Op::kCreate, std::string(100, 'n'), "", "bad mailbox name", {}, {}},
      {Op::kRemove, "INBOX", "", "INBOX cannot be removed", {"INBOX.mbox"}, {}},
      {Op::kRemove, "nothing", "", "mailbox not found", {}, {}},
      {Op::kRemove, "Work", "", "the mailbox folder is not empty", {"Work.folder"}, {}},
      // A mailbox and a folder of the same name: without inferiors only the file goes.
      {Op::kCreate, "Work", "", "", {"Work.mbox", "Work.folder"}, {}},
      {Op::kRemove, "Work", "", "", {"Work.folder/Jobs.mbox"}, {"Work.mbox"}},
      {Op::kCreate, "Work", "", "", {"Work.mbox"}, {}},
      {Op::kRemoveAll, "Work", "", "", {}, {"Work.mbox", "Work.folder"}},
      // Renames: into a folder that does not exist yet, with the folder below following.
      {Op::kCreate, "Old", "", "", {"Old.mbox"}, {}},
      {Op::kCreate, "Old/Child", "", "", {"Old.folder/Child.mbox"}, {}},
      {Op::kRename,
       "Old",
       "Archive/New",
       "",
       {"Archive.folder/New.mbox", "Archive.folder/New.folder/Child.mbox"},
       {"Old.mbox", "Old.folder"}},
      {Op::kRename, "Sent", "Drafts", "mailbox with this name already exists", {"Sent.mbox"}, {}},
      {Op::kRename, "Sent", "Inner", "mailbox with this name already exists", {"Sent.mbox"}, {}},
      {Op::kRename, "Sent", "SENT2/", "bad mailbox name", {"Sent.mbox"}, {}},
      {Op::kRename, "Gone", "Here", "mailbox not found", {}, {"Here.mbox"}},
      {Op::kRename, "Inner", "Inner/below", "failed to rename the folder", {"Inner.folder"}, {}},
      {Op::kRename, "INBOX", "Saved", "", {"Saved.mbox", "INBOX.mbox"}, {}},
      {Op::kRemoveAll, "Archive", "", "", {}, {"Archive.folder"}},
  };
  for (const Step& step : steps) {
    VStatus status = VStatus::OK();
    switch (step.op) {
      case Op::kCreate:
        status = account_->createMailbox(step.name);
        break;
      case Op::kRemove:
      case Op::kRemoveAll:
        status = account_->removeMailbox(step.name, step.op == Op::kRemoveAll);
        break;
      case Op::kRename:
      case Op::kRenameAll:
        status = account_->renameMailbox(step.name, step.newName, step.op == Op::kRenameAll);
        break;
    }
    const std::string label = std::to_string(static_cast<int>(step.op)) + " '" + step.name +
                              "' -> '" + step.newName + "'";
    EXPECT_EQ(status.ok() ? std::string() : status.text(), step.error) << label;
    for (const std::string& path : step.present) {
      EXPECT_TRUE(base_.exists(inUser(path))) << label << ": missing " << path;
    }
    for (const std::string& path : step.absent) {
      EXPECT_FALSE(base_.exists(inUser(path))) << label << ": still there " << path;
    }
  }
}

TEST_F(VAccountFilesTest, InfoEntriesFollowRenamesAndRemovals) {
  ASSERT_TRUE(account_->createMailbox("Box").ok());
  ASSERT_TRUE(account_->createMailbox("Box/Sub").ok());
  ASSERT_TRUE(account_->createMailbox("Boxer").ok());
  const std::optional<VSettings> before = account_->getInfoForMailbox("Box/Sub");
  ASSERT_TRUE(before.has_value());

  ASSERT_TRUE(account_->renameMailbox("Box", "Crate", false).ok());
  EXPECT_FALSE(account_->getInfoForMailbox("Box"));
  EXPECT_TRUE(account_->getInfoForMailbox("Crate"));
  EXPECT_EQ(account_->getInfoForMailbox("Crate/Sub"), before);  // moved with its folder
  EXPECT_TRUE(account_->getInfoForMailbox("Boxer"));            // a prefix only: untouched

  ASSERT_TRUE(account_->removeMailbox("Crate", true).ok());
  EXPECT_FALSE(account_->getInfoForMailbox("Crate"));
  EXPECT_FALSE(account_->getInfoForMailbox("Crate/Sub"));
  EXPECT_TRUE(account_->getInfoForMailbox("Boxer"));
}

TEST_F(VAccountFilesTest, RenamedInboxComesBackEmptyWithNewCounters) {
  std::int64_t oldValidity = 0;
  const std::optional<VSettings> inbox = account_->getInfoForMailbox("INBOX");
  ASSERT_TRUE(inbox && inbox->find("UIDValidity") != nullptr);
  oldValidity = std::stoll(*inbox->find("UIDValidity")->asString());
  base_.write(inUser("INBOX.mbox"), "");  // stands for its messages
  ASSERT_TRUE(account_->renameMailbox("inbox", "Old mail", true).ok());
  EXPECT_TRUE(base_.exists(inUser("Old mail.mbox")));
  EXPECT_TRUE(base_.exists(inUser("INBOX.mbox")));
  const std::optional<VSettings> fresh = account_->getInfoForMailbox("INBOX");
  ASSERT_TRUE(fresh && fresh->find("UIDValidity") != nullptr);
  EXPECT_GT(std::stoll(*fresh->find("UIDValidity")->asString()), oldValidity);
}

TEST_F(VAccountFilesTest, ListingsByPatternAndReference) {
  for (const char* name : {"Sent", "Work/", "Work/Jobs", "Work/Old/", "Both", "Both/Inner"}) {
    const VStatus made = account_->createMailbox(name);
    ASSERT_TRUE(made.ok()) << name << ": " << made.text();
  }
  base_.write(inUser("stray.txt"), "not a mailbox");
  using Names = std::vector<std::string>;
  struct Case {
    std::string pattern;
    std::string ref;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"*", "", Names{"Both", "Both/Inner", "INBOX", "Sent", "Work/", "Work/Jobs", "Work/Old/"}},
      {"%", "", Names{"Both", "INBOX", "Sent", "Work/"}},
      {"Work/%", "", Names{"Work/Jobs", "Work/Old/"}},
      {"*", "Work", Names{"Jobs", "Old/"}},
      {"*", "Work/", Names{"Jobs", "Old/"}},
      {"S*", "", Names{"Sent"}},
      {"nothing*", "", Names{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list(c.pattern, c.ref), c.expected) << c.pattern << " in '" << c.ref << "'";
  }
  EXPECT_FALSE(account_->listMailboxes("*", "Missing"));
  EXPECT_FALSE(account_->listMailboxes("*", "../x"));
}

TEST_F(VAccountFilesTest, ListingSkipsNamesTooLongForTheNameBuffer) {
  // Folders nest until the full names pass the 300-byte buffer; every name that fits is
  // listed, the longer ones are left out, and nothing else is harmed.
  std::string name;
  std::vector<std::string> fitting;
  for (int level = 0; level < 8; ++level) {
    name += (level == 0 ? "" : "/") + std::string(45, static_cast<char>('a' + level));
    const std::string folder = std::string(base_.file(inUser(""))) + [&] {
      std::string path;
      std::string_view rest = name;
      while (true) {
        const std::size_t slash = rest.find('/');
        path += "/" + std::string(rest.substr(0, slash)) + ".folder";
        if (slash == std::string_view::npos) {
          return path;
        }
        rest.remove_prefix(slash + 1);
      }
    }();
    std::filesystem::create_directories(folder);
    if (name.size() + 2 <= VAccount::kListNameBufferSize) {
      fitting.push_back(name + "/");
    }
  }
  std::vector<std::string> expected = fitting;
  expected.push_back("INBOX");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list("*"), expected);
  EXPECT_LT(fitting.size(), 8u);  // some were too long
}

TEST_F(VAccountFilesTest, TextMailboxAccountHasItsInboxOnly) {
  VAccountHandle plain = open("plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->createMailbox("Sent").text(),
            "this account does not support mailbox operations");
  EXPECT_EQ(plain->removeMailbox("Sent", false).text(),
            "this account does not support mailbox operations");
  EXPECT_EQ(plain->findMailboxFile("inbox", nullptr), base_.file("Accounts/plain.mbox"));
  EXPECT_FALSE(plain->findMailboxFile("Sent", nullptr));
  EXPECT_EQ(plain->listMailboxes("*", {}), std::vector<std::string>{"INBOX"});
  EXPECT_FALSE(plain->listMailboxes("*", "x"));
  VResult<VMailboxHandle> other = plain->openMailbox("Sent");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.status().text(), "mailbox not found");
}

// Mailboxes and folders count against "MaxMailboxes" (1000 without it), so CREATE cannot fill
// the disk with empty files; the INBOX that a rename of the INBOX makes is never refused.
TEST_F(VAccountFilesTest, MailboxCountHasALimit) {
  ASSERT_TRUE(account_->modifyOptions(
      [](VSettings& settings) { settings.addInt(4, VAccount::keyMaxMailboxes); }));
  EXPECT_TRUE(account_->createMailbox("A").ok());
  EXPECT_TRUE(account_->createMailbox("B/C").ok());  // INBOX, A, B/ and B/C: four
  EXPECT_EQ(list("*").size(), 4U);
  EXPECT_EQ(account_->createMailbox("D").text(), VAccount::tTooManyMailboxes);
  EXPECT_EQ(account_->createMailbox("E/").text(), VAccount::tTooManyMailboxes);
  EXPECT_FALSE(account_->mailboxExists("D", nullptr));
  EXPECT_TRUE(account_->renameMailbox("INBOX", "Old", false).ok());
  EXPECT_TRUE(account_->mailboxExists("INBOX", nullptr));
  EXPECT_TRUE(account_->removeMailbox("A", false).ok());
  EXPECT_EQ(account_->createMailbox("D").text(), VAccount::tTooManyMailboxes);  // Old took it
  EXPECT_TRUE(account_->removeMailbox("Old", false).ok());
  EXPECT_TRUE(account_->createMailbox("D").ok());
}

TEST_F(VAccountFilesTest, SizeCountsMailboxFilesOnly) {
  ASSERT_TRUE(account_->createMailbox("Work/Jobs").ok());
  base_.write(inUser("INBOX.mbox"), std::string(100, 'i'));
  base_.write(inUser("Work.folder/Jobs.mbox"), std::string(30, 'j'));
  base_.write(inUser("account.info.tmp"), std::string(500, 'x'));
  EXPECT_EQ(account_->calculateAccountSize(), 130);
}

std::vector<std::string> Subscriptions(const VAccount& account) {
  std::vector<std::string> names;
  if (const VSettingsValue* list = account.options()->find(VAccount::keySubscription)) {
    for (const VSettingsValue& entry : *list->asArray()) {
      names.push_back(*entry.asString());
    }
  }
  return names;
}

// A new folder account has its special folders, subscribed (clients that show subscribed
// folders only would show none of them otherwise). An older one gets, once, the folders its
// level had not made yet and subscriptions for the ones it has; its own folders of those
// names and its own subscriptions are kept, and a folder its user removed is not made again.
TEST_F(VAccountFilesTest, SpecialFoldersAreMadeAndSubscribedOnce) {
  const std::vector<std::string> all = {"INBOX", "Sent", "Drafts", "Trash", "Junk", "Archive"};
  ASSERT_TRUE(VDomain::MainDomain()->createAccount("fresh", "macnt").ok());
  VAccountHandle fresh = open("fresh");
  EXPECT_TRUE(fresh->specialFoldersMade());
  for (const std::string_view name : {"Sent", "Drafts", "Trash", "Junk", "Archive"}) {
    EXPECT_TRUE(fresh->mailboxExists(name, nullptr)) << name;
  }
  EXPECT_EQ(Subscriptions(*fresh), all);
  std::int64_t level = 0;
  EXPECT_TRUE(fresh->getIntInfo(level, VAccount::keySpecialFoldersMade));
  EXPECT_EQ(level, VAccount::kSpecialFoldersLevel);

  // "user" stands for an account older than the special folders: its own Sent stays, with a
  // message in it.
  ASSERT_TRUE(account_->updateInfo(std::nullopt, VAccount::keySpecialFoldersMade, true));
  ASSERT_TRUE(account_->modifyOptions(
      [](VSettings& options) { (void)options.remove(VAccount::keySubscription); }));
  ASSERT_TRUE(account_->createMailbox("Sent").ok());
  ASSERT_TRUE(account_->openMailbox("Sent").value()->appendMessage("a\r\n", 0, 1, nullptr).ok());
  EXPECT_FALSE(account_->specialFoldersMade());
  account_->createSpecialFolders();
  EXPECT_TRUE(account_->specialFoldersMade());
  EXPECT_EQ(list("*"),
            (std::vector<std::string>{"Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash"}));
  EXPECT_EQ(Subscriptions(*account_), all);
  VResult<VMailboxHandle> opened = account_->openMailbox("Sent");
  ASSERT_TRUE(opened.ok());
  VMailboxHandle sent = std::move(opened.value());
  mailboxView* view = sent->createView(true);
  EXPECT_EQ(view->nSeenMessages(), 1);
  sent->releaseView(view);

  // "fresh" as an account of the level before Archive, whose user removed Trash and
  // subscribed a folder of her own: Archive is new, Trash stays removed.
  ASSERT_TRUE(fresh->updateIntInfo(1, VAccount::keySpecialFoldersMade, true));
  ASSERT_TRUE(fresh->removeMailbox("Archive", false).ok());
  ASSERT_TRUE(fresh->removeMailbox("Trash", false).ok());
  ASSERT_TRUE(fresh->modifyOptions([](VSettings& options) {
    options.addArray({VSettingsValue("Work")}, VAccount::keySubscription);
  }));
  EXPECT_FALSE(fresh->specialFoldersMade());
  fresh->createSpecialFolders();
  EXPECT_TRUE(fresh->mailboxExists("Archive", nullptr));
  EXPECT_FALSE(fresh->mailboxExists("Trash", nullptr));
  EXPECT_EQ(Subscriptions(*fresh),
            (std::vector<std::string>{"Work", "INBOX", "Sent", "Drafts", "Junk", "Archive"}));
  EXPECT_TRUE(fresh->specialFoldersMade());

  EXPECT_EQ(account_->specialUseOf("Sent"), "\\Sent");
  EXPECT_EQ(account_->specialUseOf("Archive"), "\\Archive");
  EXPECT_EQ(account_->specialUseOf("sent"), "");
  EXPECT_EQ(account_->specialUseOf("Work/Sent"), "");
  // A text-mailbox account has its INBOX only.
  VAccountHandle plain = open("plain");
  plain->createSpecialFolders();
  EXPECT_EQ(plain->listMailboxes("*", ""), (std::vector<std::string>{"INBOX"}));
  EXPECT_EQ(Subscriptions(*plain), std::vector<std::string>{});
}

}  // namespace

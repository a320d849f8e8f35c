// The IMAP session in the selected state: SELECT and EXAMINE, STORE, COPY, MOVE, UNSELECT,
// EXPUNGE and UID EXPUNGE, SEARCH, IDLE, and two sessions on one mailbox. FETCH has its own
// file, VIMAPInput_Fetch_test.cpp.

#include "access/VIMAPInput.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/VIMAPInput_private.h"
#include "access/VIMAPTestSupport.h"

namespace {

using namespace imaptest;

// MOVE (RFC 6851): the copies' UIDs first, then the originals expunged, and only they;
// UNSELECT (RFC 3691) leaves \Deleted messages where they are.
TEST_F(VIMAPInputTest, MoveAndUnselect) {
  // Four messages, so UIDs 1 to 4 in INBOX; message 1 is marked \Deleted below and must still be
  // there after UNSELECT.
  store({"Subject: a\r\n\r\none\r\n", "Subject: b\r\n\r\ntwo\r\n", "Subject: c\r\n\r\nthree\r\n",
         "Subject: d\r\n\r\nfour\r\n"});
  // foo starts empty, so the moved messages get UIDs 1, 2 and 3 there.
  ASSERT_TRUE(open(kUser)->createMailbox("foo").ok());
  auto client = login();
  client->command("s", "SELECT INBOX");
  // Each entry pairs a command with its whole expected reply, TAG standing for the command's tag.
  // MOVE 2 copies UID 2 into the empty foo as UID 1 and then expunges it, so UIDs 3 and 4 become
  // messages 2 and 3. Their UID MOVE expunges them highest sequence number first (3, then 2), so
  // each number still names the intended message when the client reads it. UID 3 no longer exists
  // on the second try, so nothing moves and no COPYUID is sent.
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
  // Only message 1 stays in INBOX, still \Deleted: neither MOVE nor UNSELECT expunged it.
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{kDeleted}));
  EXPECT_EQ(storedFlags("foo").size(), 3u);
  // EXAMINE makes foo read-only, and a MOVE out of it would have to expunge, so it is refused and
  // foo keeps all three messages.
  client->command("e", "EXAMINE foo");
  EXPECT_EQ(client->command("m", "MOVE 1 INBOX"), "m NO mailbox is open for EXAMINE only\r\n");
  EXPECT_EQ(storedFlags("foo").size(), 3u);
}

TEST_F(VIMAPInputTest, SelectedState) {
  store({"Subject: a\r\n\r\none\r\n", "Subject: b\r\n\r\ntwo\r\n", "Subject: c\r\n\r\nthree\r\n"});
  // INBOX's UIDVALIDITY is read here so that the expected SELECT reply can include it.
  VMailboxHandle inbox = openMailbox();
  std::int64_t validity = 0;
  ASSERT_TRUE(inbox->getIntInfo(validity, VMailbox::keyUIDValidity));
  inbox.reset();
  ASSERT_TRUE(open(kUser)->createMailbox("Saved").ok());
  // EnsureUIDValidity returns the value Saved will report, which the COPYUID reply must carry.
  const std::string savedValidity = std::to_string(EnsureUIDValidity(*openMailbox("Saved")));
  auto client = login();
  // UID FETCH of BODY[TEXT] without PEEK sets \Seen on message 3, and STORE 3:2 removes it again,
  // the reversed range still naming both messages. UID EXPUNGE 2:3 removes nothing because neither
  // message is \Deleted; the plain EXPUNGE then removes message 1, so FETCH * finds UID 3 as
  // message 2. After CLOSE the session has no mailbox, so FETCH is BAD.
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
  // INBOX keeps UID 2 with \Answered and UID 3 with no flags, since STORE 3:2 removed \Seen from
  // UID 3.
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{kAnswered, 0}));
  // The copies keep their flags, \Deleted included.
  EXPECT_EQ(storedFlags("Saved"),
            (std::vector<messageFlags>{static_cast<messageFlags>(kDeleted | kFlagged), kAnswered}));
}

// UIDPLUS: UID EXPUNGE removes only the deleted messages it names, and COPY names the
// copies' UIDs in the order of their originals.
TEST_F(VIMAPInputTest, UIDExpungeAndCopyUIDs) {
  // All four messages are \Deleted, so UID EXPUNGE alone decides which of them go.
  store({"a\r\n", "b\r\n", "c\r\n", "d\r\n"}, kDeleted);
  ASSERT_TRUE(open(kUser)->createMailbox("Saved").ok());
  const std::string savedValidity = std::to_string(EnsureUIDValidity(*openMailbox("Saved")));
  auto client = login();
  client->command("s", "SELECT INBOX");
  // The set 2,4:3 covers UIDs 2, 3 and 4, reversed range included; they are expunged from sequence
  // number 4 down to 2. The second UID EXPUNGE 2 names a UID that is already gone and answers OK
  // with no data.
  RunConversation(*client, {
                               {"UID EXPUNGE 2,4:3",
                                "* 4 EXPUNGE\r\n* 3 EXPUNGE\r\n* 2 EXPUNGE\r\n"
                                "TAG OK completed\r\n"},
                               {"UID EXPUNGE 2", "TAG OK completed\r\n"},
                               {"UID EXPUNGE x", "TAG BAD syntax error\r\n"},
                               {"UID COPY 1 Saved",
                                "TAG OK [COPYUID " + savedValidity + " 1 1] COPY completed\r\n"},
                           });
  // Only UID 1 is left.
  EXPECT_EQ(storedFlags().size(), 1u);
  // The new messages get UIDs 5, 6 and 7, since the UIDs of removed messages are not reused.
  store({"e\r\n", "f\r\n", "g\r\n"});
  // The four recent messages are UID 1, which this session still holds as recent, and the three
  // new ones.
  EXPECT_EQ(client->command("n", "NOOP"), "* 4 EXISTS\r\n* 4 RECENT\r\nn OK completed\r\n");
  // UIDs 1, 5 and 7 become 2, 3 and 4 in the copy.
  EXPECT_EQ(client->command("c", "UID COPY 1,5,7 Saved"),
            "c OK [COPYUID " + savedValidity + " 1,5,7 2:4] COPY completed\r\n");
}

TEST_F(VIMAPInputTest, ExamineOnlyState) {
  store({"a\r\n", "b\r\n"}, kDeleted);
  auto client = login();
  // Only the tagged line is checked; the untagged SELECT data come before it.
  const std::string selected = client->command("e", "EXAMINE INBOX");
  EXPECT_TRUE(selected.ends_with("e OK [READ-ONLY] EXAMINE completed\r\n")) << selected;
  // Under EXAMINE, STORE is refused with NO, while EXPUNGE and CLOSE answer OK and remove nothing.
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
  // The failed SELECT also leaves INBOX unselected, which the next two commands show.
  EXPECT_EQ(client->command("s", "SELECT missing"), "s NO mailbox does not exist\r\n");
  // With no mailbox selected, NOOP has no untagged data to report.
  EXPECT_EQ(client->command("n", "NOOP"), "n OK completed\r\n");
  EXPECT_EQ(client->command("f", "FETCH 1 FLAGS"), "f BAD no mailbox selected\r\n");
}

TEST_F(VIMAPInputTest, ExamineLeavesTheRecentMarks) {
  store({"a\r\n", "b\r\n"});
  auto examiner = login();
  auto selecter = login();
  // Returns the number in the RECENT line. For "* 2 RECENT\r\n" at the end of a reply, `end`
  // points at " RECENT", rfind finds the "* " before it, and the substring skips those two
  // characters to keep "2". If the line is missing, the whole reply is returned so the failed
  // check shows it.
  const auto recentCount = [](VIMAPClient& client, std::string_view command) {
    const std::string reply = client.command("s", command);
    const std::size_t end = reply.find(" RECENT\r\n");
    return end == std::string::npos
               ? "none in " + reply
               : reply.substr(reply.rfind("* ", end) + 2, end - reply.rfind("* ", end) - 2);
  };
  // EXAMINE reports both messages as recent but does not take the marks.
  EXPECT_EQ(recentCount(*examiner, "EXAMINE INBOX"), "2");
  // The later SELECT still sees both as recent, so EXAMINE left them.
  EXPECT_EQ(recentCount(*selecter, "SELECT INBOX"), "2");
  EXPECT_EQ(selecter->command("c", "CLOSE"), "c OK completed\r\n");
  // The selecting session claimed the marks, and closing it does not give them back.
  EXPECT_EQ(recentCount(*examiner, "EXAMINE INBOX"), "0");
  // A message that arrives while only the examiner looks stays recent for the next SELECT.
  store({"c\r\n"});
  // c arrived while only the examiner had the mailbox open, so its RECENT count is 1.
  EXPECT_EQ(examiner->command("n", "NOOP"), "* 3 EXISTS\r\n* 1 RECENT\r\nn OK completed\r\n");
  EXPECT_EQ(examiner->command("c", "CLOSE"), "c OK completed\r\n");
  // c is still recent for the next SELECT, since the examiner never claimed it.
  EXPECT_EQ(recentCount(*selecter, "SELECT INBOX"), "1");
  // This SELECT claimed c's mark, so the next EXAMINE reports 0.
  EXPECT_EQ(recentCount(*examiner, "EXAMINE INBOX"), "0");
}

TEST_F(VIMAPInputTest, TwoSessionsSeeEachOthersChanges) {
  store({"a\r\n", "b\r\n", "c\r\n"});
  auto first = login();
  auto second = login();
  first->command("s", "SELECT INBOX");
  second->command("s", "SELECT INBOX");
  // first selected INBOX before second, so first holds the \Recent marks; second's flag lists
  // therefore lack \Recent.
  EXPECT_EQ(first->command("a", "STORE 2 +FLAGS.SILENT (\\Deleted)"), "a OK completed\r\n");
  // The silent STORE sends first nothing, but second learns of the change on its next NOOP.
  EXPECT_EQ(second->command("b", "NOOP"), "* 2 FETCH (FLAGS (\\Deleted))\r\nb OK completed\r\n");
  EXPECT_EQ(first->command("c", "EXPUNGE"), "* 2 EXPUNGE\r\nc OK completed\r\n");
  // Not during FETCH: a removed message is only reported, and answered with NO.
  EXPECT_EQ(second->command("d", "FETCH 2 FLAGS"),
            "* 2 FETCH (FLAGS ())\r\nd NO some messages have been expunged\r\n");
  // The EXPUNGE that the FETCH could not report is sent on the next NOOP.
  EXPECT_EQ(second->command("e", "NOOP"), "* 2 EXPUNGE\r\ne OK completed\r\n");
  // A delivery reaches an idling session at once.
  EXPECT_EQ(second->command("i", "IDLE"), "+ idling\r\n");
  // Timed from the delivery, so the check below shows the lines were pushed to the idling session.
  const auto started = std::chrono::steady_clock::now();
  store({"d\r\n"});
  // The two lines arrive without any command from the client.
  EXPECT_EQ(second->readLine(2), "* 3 EXISTS\r\n");
  EXPECT_EQ(second->readLine(2), "* 1 RECENT\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // DONE ends IDLE, and the IDLE command's tagged OK follows.
  second->send("DONE\r\n");
  EXPECT_EQ(second->readLine(), "i OK completed\r\n");
  // The first session took over the Recent marks of a and c; d is new to it.
  EXPECT_EQ(first->command("f", "NOOP"), "* 3 EXISTS\r\n* 3 RECENT\r\nf OK completed\r\n");
  // Any line but DONE ends IDLE with NO.
  EXPECT_EQ(second->command("i", "IDLE"), "+ idling\r\n");
  second->send("STOP\r\n");
  EXPECT_EQ(second->readLine(), "i NO the DONE keyword missing\r\n");
}

// Two sync clients on one mailbox: a UID that another session's EXPUNGE removed names no
// message, so UID FETCH, STORE and COPY pass over it and still succeed; only the sequence
// number form answers NO until the EXPUNGE has been reported.
TEST_F(VIMAPInputTest, UIDCommandsPassOverMessagesRemovedElsewhere) {
  // Three messages, UIDs 1 to 3; first expunges UID 2 before second has heard of it.
  store({"a\r\n", "b\r\n", "c\r\n"});
  ASSERT_TRUE(open(kUser)->createMailbox("Saved").ok());
  const std::string savedValidity = std::to_string(EnsureUIDValidity(*openMailbox("Saved")));
  auto first = login();
  auto second = login();
  first->command("s", "SELECT INBOX");
  second->command("s", "SELECT INBOX");
  EXPECT_EQ(first->command("a", "STORE 2 +FLAGS.SILENT (\\Deleted)"), "a OK completed\r\n");
  EXPECT_EQ(first->command("e", "EXPUNGE"), "* 2 EXPUNGE\r\ne OK completed\r\n");
  // second still counts UID 2 as message 2. The UID forms pass over it: FETCH and STORE of UID 2
  // answer OK with nothing, and STORE 2:3 reports only UID 3. The sequence form FETCH 2 answers
  // NO. UID COPY finally reports the expunge and copies only UID 3, which becomes Saved's UID 1.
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
  // INBOX keeps UID 1 with no flags and UID 3 with \Flagged; the \Seen aimed at UID 2 went
  // nowhere.
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{0, kFlagged}));
  // The copy carries UID 3's \Flagged.
  EXPECT_EQ(storedFlags("Saved"), (std::vector<messageFlags>{kFlagged}));
}

// Every BODY and TEXT key is answered from one pass over each message, and a command may name
// only so many heavy keys, each with a text of limited length.
TEST_F(VIMAPInputTest, SearchKeysHaveLimitsAndShareOnePass) {
  // Message 1 holds alpha, beta and, base64-encoded, gamma; message 2 beta and delta; message 3
  // has alpha only in its Subject. So TEXT alpha matches 1 and 3, while BODY alpha matches only 1.
  store(
      {"Subject: one\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
       "Content-Type: text/plain\r\n\r\nalpha beta\r\n--b\r\n"
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "Z2FtbWE=\r\n--b--\r\n",  // "gamma"
       "Subject: two\r\n\r\nbeta delta\r\n", "Subject: alpha\r\n\r\nnothing\r\n"});
  auto client = login();
  client->command("s", "SELECT INBOX");
  // Sixteen BODY a and sixteen SUBJECT o keys, exactly 32 heavy keys. BODY a matches 1 (alpha) and
  // 2 (delta); SUBJECT o matches one and two, so the answer is 1 2.
  std::string keys32;
  for (int i = 0; i < 32; ++i) {
    keys32 += i % 2 == 0 ? " BODY a" : " SUBJECT o";
  }
  const std::string tooMany =
      "TAG BAD too many header and text keys in one SEARCH (at most 32)\r\n";
  const std::string tooLong = "TAG BAD search text too long (at most 1000 bytes)\r\n";
  // One more key past 32 is refused, whether TEXT, a negated HEADER or SENTBEFORE. A 1000-byte
  // text is accepted and a 1001-byte one is refused, for a HEADER field name as well.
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
  // Messages 1 and 3 contain "needle", and the search answers for these three.
  store({"Subject: a\r\n\r\nneedle\r\n", "Subject: b\r\n\r\nhay\r\n",
         "Subject: c\r\n\r\nneedle\r\n"});
  std::atomic<int> batches{0};
  std::atomic<bool> deliveredInTime{false};
  // The dispatcher builds sessions whose search runs the callback during the search; the test
  // reaches it through the socket handed over below.
  VStreamDispatch searching(&module_, [&] {
    auto session = std::make_unique<VIMAPInput>();
    session->setSearchBatches(1, [&] {
      // Only the first call starts a delivery, so it happens while the search is still running.
      if (batches++ != 0) {
        return;
      }
      std::future<void> delivery =
          std::async(std::launch::async, [this] { store({"Subject: d\r\n\r\nneedle\r\n"}); });
      // The flag is set only if the delivery finished within ten seconds, while the search was
      // still running.
      deliveredInTime = delivery.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    return session;
  });
  // A single stream, so the one connection below is served by the session built above.
  searching.setMaxStreams(1);
  auto [clientSocket, server] = nettest::LoopbackPair();
  ASSERT_TRUE(searching.putJobSocket(std::move(server), kClientAddress));
  VIMAPClient client(std::move(clientSocket));
  // Reads the greeting before logging in.
  client.readLine();
  client.command("l", std::string("LOGIN ") + kUser + " \"" + kPassword + "\"");
  client.command("s", "SELECT INBOX");
  // The SEARCH results cover only the three messages of its snapshot; the delivered message 4 is
  // reported after them as EXISTS and RECENT.
  EXPECT_EQ(client.command("f", "SEARCH BODY needle"),
            "* SEARCH 1 3\r\n* 4 EXISTS\r\n* 4 RECENT\r\nf OK completed\r\n");
  EXPECT_TRUE(deliveredInTime.load());
  // The callback ran twice during this one search.
  EXPECT_EQ(batches.load(), 2);
  searching.close();
}

TEST_F(VIMAPInputTest, StalledReaderDoesNotHoldUpDelivery) {
  // Each message holds about 400 kB of text, so the reply to a FETCH of both is large, and the
  // client below never reads it.
  const std::string large(400000, 'x');
  store({"Subject: big\r\n\r\n" + large + "\r\n", "Subject: big\r\n\r\n" + large + "\r\n"});
  auto client = login(true);
  client->command("s", "SELECT INBOX");
  // The client asks for both texts and reads nothing.
  ASSERT_TRUE(client->send("f FETCH 1:2 BODY.PEEK[]\r\n"));
  // Gives the session time to start writing the reply the client never reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> stored{false};
  std::thread delivery([&] {
    store({"Subject: small\r\n\r\nhi\r\n"});
    stored = true;
  });
  // The delivery must finish within five seconds while the session's output is stalled.
  EXPECT_TRUE(nettest::WaitUntil([&] { return stored.load(); }, std::chrono::seconds(5)));
  delivery.join();
}

}  // namespace

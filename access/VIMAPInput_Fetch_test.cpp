/*
 * Exercises FETCH and SEARCH end to end: a logged-in test client sends commands, and each whole
 * reply is compared byte for byte with the expected one. Before each test the fixture stores five
 * messages, so extra messages stored by a test become number 6. Fetched and Literal assemble the
 * expected text from the same parts the server writes. Tests that only read open the mailbox with
 * EXAMINE, so nothing turns \Seen. Tests that check \Seen use SELECT, where reading text without
 * PEEK changes the stored flags.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/VIMAPFetch.h"
#include "access/VIMAPSearch.h"
#include "access/VIMAPTestSupport.h"

namespace {

using namespace imaptest;

// Has no Content-Type, so BODYSTRUCTURE falls back to text/plain 7BIT. Its body
// "hello\r\nworld\r\n" is 14 bytes on 2 lines, which gives the "14 2" in the expected reply. The
// quoted "Carl, C." checks that a comma inside a display name does not split the address.
const std::string kPlain =
    "From: Ann Example <ann@example.com>\r\n"
    "To: bob@example.org, \"Carl, C.\" <carl@example.org>\r\n"
    "Subject: plain\r\n"
    "Date: Thu, 05 Mar 1998 14:07:09 +0300\r\n"
    "Message-Id: <p1@example.com>\r\n"
    "\r\n"
    "hello\r\n"
    "world\r\n";

// The parts' sizes exclude the CRLF before each boundary, so "plain text" counts 10 bytes and
// "<p>html=20text</p>" 18. BODY[2] returns the quoted-printable text undecoded, while SEARCH BODY
// matches it only after decoding.
const std::string kAlternative =
    "From: ann@example.com\r\n"
    "Reply-To: list@example.com\r\n"
    "Subject: alternative\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
    "\r\n"
    "plain text\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<p>html=20text</p>\r\n"
    "--alt--\r\n";

// Part 1 has no header of its own and gets the defaults. Part 3 is message/rfc822, so it has a
// nested ENVELOPE and sections 3.1, 3.TEXT and 3.HEADER. Its size is 51: 23 bytes of From line, 16
// of Subject, 2 of blank line and 10 of "inner body".
const std::string kMixed =
    "From: ann@example.com\r\n"
    "Subject: mixed\r\n"
    "Content-Type: multipart/mixed; boundary=mix\r\n"
    "\r\n"
    "--mix\r\n"
    "\r\n"
    "see attached\r\n"
    "--mix\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--mix\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: dan@example.net\r\n"
    "Subject: inner\r\n"
    "\r\n"
    "inner body\r\n"
    "--mix--\r\n";

// The body is 20000 + 2 + 5 = 20007 bytes on 2 lines. A partial fetch from offset 19999 therefore
// has only 8 bytes left to return.
const std::string kLongLine = "Subject: long\r\n\r\n" + std::string(20000, 'L') + "\r\nend\r\n";

// The raw UTF-8 bytes, the double quote and the backslash cannot go in a quoted string, so
// ENVELOPE sends those fields as literals. The encoded-word From stays a quoted string exactly as
// written.
const std::string kEightBit =
    "From: =?UTF-8?Q?J=C3=B6rg?= <joerg@example.com>\r\n"
    "Sender: J\xC3\xB6rg <joerg@example.com>\r\n"
    "Subject: caf\xC3\xA9 \"quoted\" \\ here\r\n"
    "\r\n"
    "body\r\n";

// SetUp stores the five fixtures in this order, so sequence numbers run 1 to 5. As UID FETCH 2
// shows, each UID equals its message's sequence number.
class VIMAPFetchTest : public VIMAPInputTest {
 protected:
  void SetUp() override {
    VIMAPInputTest::SetUp();
    store({kPlain, kAlternative, kMixed, kLongLine, kEightBit});
  }
};

// Expected IMAP literal: the byte count in braces, CRLF, then the bytes. For example,
// Literal("JVBERi0=") gives "{8}\r\nJVBERi0=".
std::string Literal(std::string_view data) {
  return "{" + std::to_string(data.size()) + "}\r\n" + std::string(data);
}

// Expected reply to a one-message FETCH. The tagged line carries the literal tag TAG.
std::string Fetched(int number, const std::string& items) {
  return "* " + std::to_string(number) + " FETCH (" + items + ")\r\nTAG OK completed\r\n";
}

TEST_F(VIMAPFetchTest, ItemsOfFixtureMessages) {
  auto client = login();
  // Only the first 9 characters of the reply are checked, which shows the untagged FLAGS line came
  // first.
  ASSERT_EQ(client->command("s", "EXAMINE INBOX").substr(0, 9), "* FLAGS (");
  const std::string plainBody = "hello\r\nworld\r\n";
  // The whole header including its blank line. For a single-part message this is what both
  // BODY[1.MIME] and RFC822.HEADER return.
  const std::string plainHeader = kPlain.substr(0, kPlain.size() - plainBody.size());
  // Partials are cut to the data that exist: <0.5> gives "From:", <5.4> of the header gives "
  // Ann", and <500.10> beyond the end gives "". Part 2 of a single-part message, and parts such as
  // 1.1 of a leaf, are NIL. HEADER.FIELDS keeps the message's field order (To before Subject) and
  // ends with the blank line.
  RunConversation(
      *client,
      {
          {"FETCH 1 (RFC822.SIZE INTERNALDATE)",
           Fetched(1, "RFC822.SIZE " + std::to_string(kPlain.size()) +
                          " INTERNALDATE \"05-Mar-1998 14:07:09 +0000\"")},
          {"FETCH 1 ENVELOPE",
           Fetched(1,
                   "ENVELOPE (\"Thu, 05 Mar 1998 14:07:09 +0300\" \"plain\" "
                   "((\"Ann Example\" NIL \"ann\" \"example.com\")) "
                   "((\"Ann Example\" NIL \"ann\" \"example.com\")) "
                   "((\"Ann Example\" NIL \"ann\" \"example.com\")) "
                   "((NIL NIL \"bob\" \"example.org\")(\"Carl, C.\" NIL \"carl\" "
                   "\"example.org\")) NIL NIL NIL \"<p1@example.com>\")")},
          {"FETCH 1 BODYSTRUCTURE",
           Fetched(1, "BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7BIT\" 14 2 NIL NIL)")},
          {"FETCH 1 (BODY.PEEK[1] BODY.PEEK[2] BODY.PEEK[1.MIME])",
           Fetched(1, "BODY[1] " + Literal(plainBody) + " BODY[2] NIL BODY[1.MIME] " +
                          Literal(plainHeader))},
          {"FETCH 1 (BODY.PEEK[HEADER.FIELDS (subject to)] BODY.PEEK[TEXT]<7.100>)",
           Fetched(1, "BODY[HEADER.FIELDS (subject to)] " +
                          Literal("To: bob@example.org, \"Carl, C.\" <carl@example.org>\r\n"
                                  "Subject: plain\r\n\r\n") +
                          " BODY[TEXT]<7> " + Literal("world\r\n"))},
          {"FETCH 1 (BODY.PEEK[]<0.5> BODY.PEEK[]<500.10> BODY.PEEK[HEADER]<5.4>)",
           Fetched(1, "BODY[]<0> {5}\r\nFrom: BODY[]<500> \"\" BODY[HEADER]<5> {4}\r\n Ann")},
          {"FETCH 2 BODYSTRUCTURE",
           Fetched(2,
                   "BODYSTRUCTURE ((\"text\" \"plain\" (\"CHARSET\" \"utf-8\" \"FORMAT\" "
                   "\"flowed\") NIL NIL \"7BIT\" 10 1 NIL NIL)(\"text\" \"html\" (\"CHARSET\" "
                   "\"utf-8\") NIL NIL \"quoted-printable\" 18 1 NIL NIL) \"alternative\" "
                   "(\"BOUNDARY\" \"alt\") NIL)")},
          {"FETCH 2 (BODY ENVELOPE)",
           Fetched(2,
                   "BODY ((\"text\" \"plain\" (\"CHARSET\" \"utf-8\" \"FORMAT\" \"flowed\") NIL "
                   "NIL \"7BIT\" 10 1)(\"text\" \"html\" (\"CHARSET\" \"utf-8\") NIL NIL "
                   "\"quoted-printable\" 18 1) \"alternative\") ENVELOPE (NIL \"alternative\" "
                   "((NIL NIL \"ann\" \"example.com\")) ((NIL NIL \"ann\" \"example.com\")) "
                   "((NIL NIL \"list\" \"example.com\")) NIL NIL NIL NIL NIL)")},
          {"FETCH 2 BODY.PEEK[2]", Fetched(2, "BODY[2] " + Literal("<p>html=20text</p>"))},
          {"FETCH 3 BODYSTRUCTURE",
           Fetched(3,
                   "BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 12 1 NIL NIL)"
                   "(\"application\" \"pdf\" (\"NAME\" \"report.pdf\") NIL NIL \"base64\" 8 NIL "
                   "(\"attachment\" (\"FILENAME\" \"report.pdf\")))(\"message\" \"rfc822\" NIL "
                   "NIL NIL \"7BIT\" 51 (NIL \"inner\" ((NIL NIL \"dan\" \"example.net\")) "
                   "((NIL NIL \"dan\" \"example.net\")) ((NIL NIL \"dan\" \"example.net\")) NIL "
                   "NIL NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL \"7BIT\" 10 1 NIL NIL) 4 "
                   "NIL NIL) \"mixed\" (\"BOUNDARY\" \"mix\") NIL)")},
          {"FETCH 3 (BODY.PEEK[2] BODY.PEEK[3] BODY.PEEK[3.TEXT] BODY.PEEK[3.HEADER] "
           "BODY.PEEK[3.1] BODY.PEEK[2.MIME] BODY.PEEK[4] BODY.PEEK[1.1] BODY.PEEK[2.TEXT])",
           Fetched(3, "BODY[2] " + Literal("JVBERi0=") + " BODY[3] " +
                          Literal("From: dan@example.net\r\nSubject: inner\r\n\r\ninner body") +
                          " BODY[3.TEXT] " + Literal("inner body") + " BODY[3.HEADER] " +
                          Literal("From: dan@example.net\r\nSubject: inner\r\n\r\n") +
                          " BODY[3.1] " + Literal("inner body") + " BODY[2.MIME] " +
                          Literal("Content-Type: application/pdf; name=\"report.pdf\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n"
                                  "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                                  "\r\n") +
                          " BODY[4] NIL BODY[1.1] NIL BODY[2.TEXT] NIL")},
          {"FETCH 4 (RFC822.SIZE BODYSTRUCTURE BODY.PEEK[TEXT]<19999.10>)",
           Fetched(4, "RFC822.SIZE " + std::to_string(kLongLine.size()) +
                          " BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7BIT\" 20007 2 NIL "
                          "NIL) BODY[TEXT]<19999> " +
                          Literal("L\r\nend\r\n"))},
          {"FETCH 4 BODY.PEEK[]", Fetched(4, "BODY[] " + Literal(kLongLine))},
          {"FETCH 5 ENVELOPE",
           Fetched(5, "ENVELOPE (NIL " + Literal("caf\xC3\xA9 \"quoted\" \\ here") +
                          " "
                          "((\"=?UTF-8?Q?J=C3=B6rg?=\" NIL \"joerg\" \"example.com\")) "
                          "(({5}\r\nJ\xC3\xB6rg NIL \"joerg\" \"example.com\")) "
                          "((\"=?UTF-8?Q?J=C3=B6rg?=\" NIL \"joerg\" \"example.com\")) "
                          "NIL NIL NIL NIL NIL)")},
          // EXAMINE reads without marking anything seen.
          {"FETCH 1 (RFC822.HEADER RFC822.TEXT)",
           Fetched(1,
                   "RFC822.HEADER " + Literal(plainHeader) + " RFC822.TEXT " + Literal(plainBody))},
          {"FETCH 1 FLAGS", Fetched(1, "FLAGS (\\Recent)")},
          // A section named again, in any letter case, is answered once; another range of it
          // is another section.
          {"FETCH 3 (BODY.PEEK[3.TEXT] FLAGS body.peek[3.text] FLAGS BODY.PEEK[3.TEXT]<0.5> "
           "BODY.PEEK[3.TEXT]<0.5> BODY.PEEK[3.TEXT]<1.5> ENVELOPE BODY.PEEK[3.TEXT])",
           Fetched(3, "BODY[3.TEXT] " + Literal("inner body") +
                          " FLAGS (\\Recent) BODY[3.TEXT]<0> {5}\r\ninner BODY[3.TEXT]<1> "
                          "{5}\r\nnner  ENVELOPE (NIL \"mixed\" ((NIL NIL \"ann\" "
                          "\"example.com\")) ((NIL NIL \"ann\" \"example.com\")) ((NIL NIL "
                          "\"ann\" \"example.com\")) NIL NIL NIL NIL NIL)")},
      });
}

// Faults a strict client found: groups in ENVELOPE (RFC 3501 7.4.2), the 7BIT default and
// Content-ID and Content-Description in BODYSTRUCTURE, header searches on decoded text.
TEST_F(VIMAPFetchTest, GroupsPartFieldsAndEncodedHeaders) {
  // Message 6. "undisclosed-recipients:;" becomes a group start (NIL NIL name NIL) and a group end
  // (NIL NIL NIL NIL). The folded Content-Description is unfolded. Encoded words stay as written
  // in ENVELOPE, but SEARCH matches their decoded text and not the charset label.
  store(
      {"From: =?ISO-8859-1?Q?Andr=E9?= <andre@example.com>\r\n"
       "To: undisclosed-recipients:;\r\n"
       "Cc: \"The Team\": eve@example.com, Fay <fay@example.com>;, gus@example.com\r\n"
       "Subject: =?UTF-8?B?w5xiZXJzaWNodA==?= =?UTF-8?Q?_f=C3=BCr_Q3?=\r\n"
       "Content-Type: multipart/mixed; boundary=b\r\n"
       "\r\n"
       "--b\r\n"
       "Content-Type: image/png\r\n"
       "Content-ID: <logo@example.com>\r\n"
       "Content-Description: the\r\n company logo\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "\r\n"
       "iVBORw0K\r\n"
       "--b--\r\n"});
  auto client = login();
  ASSERT_EQ(client->command("s", "SELECT INBOX").substr(0, 9), "* FLAGS (");
  RunConversation(
      *client,
      {
          {"FETCH 6 ENVELOPE",
           Fetched(6,
                   "ENVELOPE (NIL \"=?UTF-8?B?w5xiZXJzaWNodA==?= =?UTF-8?Q?_f=C3=BCr_Q3?=\" "
                   "((\"=?ISO-8859-1?Q?Andr=E9?=\" NIL \"andre\" \"example.com\")) "
                   "((\"=?ISO-8859-1?Q?Andr=E9?=\" NIL \"andre\" \"example.com\")) "
                   "((\"=?ISO-8859-1?Q?Andr=E9?=\" NIL \"andre\" \"example.com\")) "
                   "((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) "
                   "((NIL NIL \"The Team\" NIL)(NIL NIL \"eve\" \"example.com\")"
                   "(\"Fay\" NIL \"fay\" \"example.com\")(NIL NIL NIL NIL)"
                   "(NIL NIL \"gus\" \"example.com\")) NIL NIL NIL)")},
          {"FETCH 6 BODYSTRUCTURE",
           Fetched(6,
                   "BODYSTRUCTURE ((\"image\" \"png\" NIL \"<logo@example.com>\" "
                   "\"the company logo\" \"base64\" 8 NIL NIL) \"mixed\" "
                   "(\"BOUNDARY\" \"b\") NIL)")},
          {"SEARCH CHARSET UTF-8 SUBJECT {15+}\r\n\xC3\x9C"
           "bersicht f\xC3\xBCr",
           "* SEARCH 6\r\nTAG OK completed\r\n"},
          {"SEARCH CHARSET UTF-8 FROM {6+}\r\nandr\xC3\xA9", "* SEARCH 6\r\nTAG OK completed\r\n"},
          {"SEARCH SUBJECT Q3", "* SEARCH 6\r\nTAG OK completed\r\n"},
          {"SEARCH SUBJECT UTF-8", "* SEARCH\r\nTAG OK completed\r\n"},
      });
}

// The ENVELOPE shows the addresses DMARC and the sender checks judged: a source route is no
// part of the address, nothing is folded into a local part, an empty list element is
// skipped, and reading stops where the value stops being addresses.
TEST_F(VIMAPFetchTest, EnvelopeAddressesAreTheOnesJudged) {
  // Message 6. The source route is dropped and the trailing empty list element is skipped. The %
  // stays inside the local part. "(Ann)" becomes the name. Reading To stops at "junk", so bob and
  // carl are absent. Reply-To, being absent, repeats From.
  store(
      {"From: CEO <@evil.test:ceo@bank.test>,\r\n"
       "Sender: ceo%bank.test@evil.test\r\n"
       "To: ann@x.test (Ann), bob@y.test junk, carl@z.test\r\n"
       "Subject: judged\r\n"
       "\r\n"
       "body\r\n"});
  auto client = login();
  ASSERT_EQ(client->command("s", "EXAMINE INBOX").substr(0, 9), "* FLAGS (");
  RunConversation(*client, {{"FETCH 6 ENVELOPE",
                             Fetched(6,
                                     "ENVELOPE (NIL \"judged\" "
                                     "((\"CEO\" NIL \"ceo\" \"bank.test\")) "
                                     "((NIL NIL \"ceo%bank.test\" \"evil.test\")) "
                                     "((\"CEO\" NIL \"ceo\" \"bank.test\")) "
                                     "((\"Ann\" NIL \"ann\" \"x.test\")) NIL NIL NIL NIL)")}});
}

TEST_F(VIMAPFetchTest, ItemsPastTheLimitAreRefused) {
  auto client = login();
  ASSERT_EQ(client->command("s", "EXAMINE INBOX").substr(0, 9), "* FLAGS (");
  std::string items;
  // Each item has a different offset, so none of them is merged as a duplicate and all
  // kMaxFetchItems count.
  for (std::size_t n = 0; n < kMaxFetchItems; ++n) {
    items += " BODY.PEEK[TEXT]<" + std::to_string(n) + ".1>";
  }
  // The reply is long, so only its end is checked, and the first 200 characters are printed if
  // that fails.
  const std::string answer = client->command("f", "FETCH 1 (" + items.substr(1) + ")");
  EXPECT_TRUE(answer.ends_with(")\r\nf OK completed\r\n")) << answer.substr(0, 200);
  // FLAGS makes one item over kMaxFetchItems, so the whole command is refused before anything is
  // fetched.
  EXPECT_EQ(client->command("f", "FETCH 1 (FLAGS" + items + ")"), "f BAD too many FETCH items\r\n");
  EXPECT_EQ(client->command("f", "FETCH 1 ALL"),
            client->command("f", "FETCH 1 (FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)"));
  // Literals in a field list count towards the size of the item list.
  EXPECT_EQ(client->command("f", "FETCH 1 (BODY.PEEK[HEADER.FIELDS ({70000+}\r\n" +
                                     std::string(70000, 'X') + ")])"),
            "f BAD FETCH item list too long\r\n");
}

// Each list is refused as a whole: an unclosed list, part 0, a trailing dot, MIME with no part, a
// partial without length or of zero length, an eleven-level part path, HEADER.FIELDS with no list,
// an unknown item, several items without parentheses, and trailing text.
TEST_F(VIMAPFetchTest, SyntaxErrors) {
  auto client = login();
  ASSERT_EQ(client->command("s", "SELECT INBOX").substr(0, 9), "* FLAGS (");
  for (const char* items :
       {"(FLAGS", "BODY[", "BODY[0]", "BODY[1.]", "BODY[MIME]", "BODY[]<1>", "BODY[]<1.0>",
        "BODY.PEEK", "BODY[1.2.3.4.5.6.7.8.9.10.11]", "BODY[HEADER.FIELDS]", "RFC822.PEEK",
        "FLAGS UID", "(FLAGS) UID", "BODY[TEXT] x"}) {
    EXPECT_EQ(client->command("f", std::string("FETCH 1 ") + items), "f BAD syntax error\r\n")
        << items;
  }
}

// Under SELECT, PEEK leaves \Seen unset. The first BODY[TEXT] sets it and adds FLAGS at the end
// because FLAGS was not asked for. The second BODY[TEXT] finds the message already seen and adds
// nothing. RFC822.HEADER does not set \Seen, while RFC822 does, and a FLAGS listed in the same
// request already shows \Seen.
TEST_F(VIMAPFetchTest, ReadingTextMarksSeenAndReportsTheFlags) {
  auto client = login();
  ASSERT_EQ(client->command("s", "SELECT INBOX").substr(0, 9), "* FLAGS (");
  const std::string plainBody = "hello\r\nworld\r\n";
  RunConversation(
      *client,
      {
          {"FETCH 1 BODY.PEEK[TEXT]", Fetched(1, "BODY[TEXT] " + Literal(plainBody))},
          {"FETCH 1 FLAGS", Fetched(1, "FLAGS (\\Recent)")},
          {"FETCH 1 BODY[TEXT]",
           Fetched(1, "BODY[TEXT] " + Literal(plainBody) + " FLAGS (\\Seen \\Recent)")},
          {"FETCH 1 BODY[TEXT]", Fetched(1, "BODY[TEXT] " + Literal(plainBody))},
          {"UID FETCH 2 (FLAGS RFC822.HEADER)",
           Fetched(2, "UID 2 FLAGS (\\Recent) RFC822.HEADER " +
                          Literal(kAlternative.substr(0, kAlternative.find("\r\n\r\n") + 4)))},
          {"FETCH 2 (FLAGS RFC822)",
           Fetched(2, "FLAGS (\\Seen \\Recent) RFC822 " + Literal(kAlternative))},
          {"FETCH 3 RFC822.TEXT",
           Fetched(3, "RFC822.TEXT " + Literal(kMixed.substr(kMixed.find("\r\n\r\n") + 4)) +
                          " FLAGS (\\Seen \\Recent)")},
      });
  // Flags of messages 1 to 5 in order. Only the three messages whose text was read are \Seen.
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{kSeen, kSeen, kSeen, 0, 0}));
}

}  // namespace

namespace {

// SEARCH over the same fixtures, with one more whose only text part is Base64.
TEST_F(VIMAPFetchTest, SearchKeys) {
  // Message 6, whose only text part is Base64, so "password inside" is found only after decoding.
  store(
      {"Subject: b64\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nU2VjcmV0IHBhc3N3b3JkIGluc2lkZQ==\r\n"});
  auto client = login();
  ASSERT_EQ(client->command("s", "SELECT INBOX").substr(0, 9), "* FLAGS (");
  // Message 1 becomes deleted and seen and message 2 flagged. This is why DELETED, SEEN, FLAGGED,
  // NEW and the NOT cases below answer as they do.
  ASSERT_EQ(client->command("a", "STORE 1 +FLAGS.SILENT (\\Deleted \\Seen)"), "a OK completed\r\n");
  ASSERT_EQ(client->command("b", "STORE 2 +FLAGS.SILENT (\\Flagged)"), "b OK completed\r\n");
  // Message 1 is exactly this size, so it matches neither LARGER nor SMALLER: both are strict.
  const std::string plainSize = std::to_string(kPlain.size());
  const struct {
    std::string keys;
    std::string found;  // the numbers of "* SEARCH", or a whole tagged reply
  } cases[] = {
      {"ALL", " 1 2 3 4 5 6"},
      {"SUBJECT plain", " 1"},
      {"FROM ann", " 1 2 3"},
      {"OR FROM dan TO CARL", " 1"},  // the embedded message's From is not the header
      {"TO carl FROM ann", " 1"},
      {"HEADER Reply-To list@", " 2"},
      {"HEADER X-None \"\"", ""},
      {"BODY WORLD", " 1"},
      {"BODY \"html text\"", " 2"},        // only after quoted-printable decoding
      {"BODY \"password inside\"", " 6"},  // only after Base64 decoding
      {"BODY \"%PDF\"", ""},               // an attachment is no text part
      {"BODY inner", " 3"},
      {"BODY mixed", ""},
      {"TEXT mixed", " 3"},
      {"LARGER " + plainSize, " 2 3 4"},
      {"SMALLER " + plainSize, " 5 6"},
      {"ON 5-Mar-1998", " 1 2 3 4 5 6"},
      {"BEFORE 5-Mar-1998", ""},
      {"SINCE 6-Mar-1998", ""},
      {"SENTON 5-Mar-1998", " 1"},
      {"SENTBEFORE 1-Jan-2000 SENTSINCE 5-Mar-1998", " 1"},
      {"DELETED", " 1"},
      {"UNDELETED SEEN", ""},
      {"OR SEEN FLAGGED", " 1 2"},
      {"NOT SEEN", " 2 3 4 5 6"},
      {"NOT (SEEN FLAGGED) NOT OR DELETED 6", " 2 3 4 5"},
      {"NEW", " 2 3 4 5 6"},
      {"OLD", ""},
      {"RECENT UNANSWERED UNDRAFT UNFLAGGED", " 1 3 4 5 6"},
      {"KEYWORD $Junk", ""},
      {"UNKEYWORD $Junk", " 1 2 3 4 5 6"},
      {"2:4 NOT 3", " 2 4"},
      {"UID 4:*", " 4 5 6"},
      // Heavy keys come after cheap ones whatever the order given: the same answers.
      {"SUBJECT plain UNSEEN", ""},
      {"UNSEEN SUBJECT plain", ""},
      {"FROM ann UNSEEN", " 2 3"},
      {"UNSEEN FROM ann", " 2 3"},
      {"CHARSET UTF-8 SUBJECT {5+}\r\ncaf\xC3\xA9", " 5"},
      {"CHARSET us-ascii BODY hello", " 1"},
      {"CHARSET KOI8-R BODY x", "TAG NO [BADCHARSET (UTF-8 US-ASCII)] unsupported charset\r\n"},
  };
  // Each case gets its own tag q1, q2, and so on, so a reply cannot be mistaken for an earlier
  // case's.
  int number = 0;
  for (const auto& c : cases) {
    const std::string tag = "q" + std::to_string(++number);
    // A found value starting with TAG is a whole tagged reply whose first three characters are
    // replaced. For example, "TAG NO [BADCHARSET ...]" becomes "q41 NO [BADCHARSET ...]" when the
    // tag is q41.
    const std::string expected = c.found.starts_with("TAG")
                                     ? tag + c.found.substr(3)
                                     : "* SEARCH" + c.found + "\r\n" + tag + " OK completed\r\n";
    EXPECT_EQ(client->command(tag, "SEARCH " + c.keys), expected) << c.keys;
  }
  // UIDs equal sequence numbers here, so UID SEARCH finds the long-line message as 4.
  EXPECT_EQ(client->command("u", "UID SEARCH SUBJECT long"), "* SEARCH 4\r\nu OK completed\r\n");
  for (const char* bad : {"(SEEN", "FROB", "BEFORE 5-Mar", "LARGER x", "OR SEEN", "()",
                          "HEADER Subject", "CHARSET"}) {
    EXPECT_EQ(client->command("x", std::string("SEARCH ") + bad), "x BAD syntax error\r\n") << bad;
  }
  // Nesting is bounded: deep enough for any real client, refused beyond the limit rather
  // than read with a recursion as deep as the client likes.
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    // Builds the keys with SEEN wrapped depth times. For example, nested(2, "(", ")") gives
    // "((SEEN))" and nested(2, "NOT ", "") gives "NOT NOT SEEN".
    std::string keys;
    for (std::size_t i = 0; i < depth; ++i) {
      keys += open;
    }
    keys += "SEEN";
    for (std::size_t i = 0; i < depth; ++i) {
      keys += close;
    }
    return keys;
  };
  // Just under the limit the tree is read, and only message 1 is seen. With SEARCH 1 expected from
  // both, each tree must reduce to plain SEEN.
  EXPECT_EQ(client->command("n1", "SEARCH " + nested(kSearchNestingMax - 1, "(", ")")),
            "* SEARCH 1\r\nn1 OK completed\r\n");
  EXPECT_EQ(client->command("n2", "SEARCH " + nested(kSearchNestingMax - 2, "NOT ", "")),
            "* SEARCH 1\r\nn2 OK completed\r\n");
  // The longest lines a command may have (64 KB) hold trees thousands of levels deep.
  for (const std::string& deep : {nested(kSearchNestingMax, "(", ")"), nested(30000, "(", ")"),
                                  nested(15000, "NOT ", ""), nested(8000, "OR ALL ", "")}) {
    // The limit itself and trees far beyond it must all give BAD rather than be evaluated.
    EXPECT_EQ(client->command("n3", "SEARCH " + deep), "n3 BAD syntax error\r\n");
  }
}

}  // namespace

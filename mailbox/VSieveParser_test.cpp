// The Sieve lexer, parser and checks: the RFCs' own example scripts are accepted, faults are
// reported with the line they are on, and strings read back as the RFC defines them.

#include "mailbox/VSieveParser.h"

#include <string>

#include <gtest/gtest.h>

#include "mailbox/VSieveCommands.h"
#include "mailbox/VSieveValidator.h"

namespace {

// One script that must compile, and where, which names the RFC section printed if it does not.
struct AcceptCase {
  const char* where;
  const char* script;
};

// Example scripts as the RFCs print them (sections named in `where`).
const AcceptCase kAccepted[] = {
    {"RFC 5228 9", R"(#
# Example Sieve Filter
# Declare any optional features or extension used by the script
#
require ["fileinto"];

#
# Handle messages from known mailing lists
# Move messages from IETF filter discussion list to filter mailbox
#
if header :is "Sender" "owner-ietf-mta-filters@imc.org"
        {
        fileinto "filter";  # move to "filter" mailbox
        }
#
# Keep all messages to or from people in my company
#
elsif address :DOMAIN :is ["From", "To"] "example.com"
        {
        keep;               # keep in "In" mailbox
        }

#
# Try and catch unsolicited email.  If a message is not to me,
# or it contains a subject known to be spam, file it away.
#
elsif anyof (NOT address :all :contains
               ["To", "Cc", "Bcc"] "me@example.com",
             header :matches "subject"
               ["*make*money*fast*", "*university*dipl*mas*"])
        {
        fileinto "spam";   # move to "spam" mailbox
        }
else
        {
        # Move all other (non-company) mail to "personal"
        # mailbox.
        fileinto "personal";
        }
)"},
    {"RFC 5228 2.3", "if size :over 100k { # this is a comment\n    discard;\n}\n"},
    {"RFC 5228 2.3 bracketed",
     "if size :over 100K { /* this is a comment\n"
     "    this is still a comment */ discard /* this is a comment\n"
     "    */ ;\n}\n"},
    {"RFC 5228 2.7.2",
     "if header :is :comparator \"i;octet\" \"Subject\" \"MAKE MONEY FAST\" {\n"
     "    discard;\n}\n"},
    {"RFC 5228 3.1 with require",
     "require \"fileinto\";\nif header :contains \"from\" \"coyote\" "
     "{\n   discard;\n} elsif header :contains [\"subject\"] "
     "[\"$$$\"] {\n   discard;\n} else {\n   fileinto \"INBOX\";\n}\n"},
    {"RFC 5228 3.3", "if header :contains \"from\" \"coyote\" {\n   discard;\n   stop;\n}\n"},
    {"RFC 5228 4.1",
     "require \"fileinto\";\nif header :contains [\"from\"] \"coyote\" {\n"
     "   fileinto \"INBOX.harassment\";\n}\n"},
    {"RFC 5228 4.2", "redirect \"bart@example.com\";\n"},
    {"RFC 5228 4.3", "if header :contains [\"from\"] [\"ceo@example.com\"] {\n   keep;\n}\n"},
    {"RFC 5228 5.1", "if address :is :all \"from\" \"tim@example.com\" {\n   discard;\n}\n"},
    {"RFC 5228 5.3",
     "if anyof (size :over 100K, header :contains \"subject\" \"money\") {\n"
     "   discard;\n}\n"},
    {"RFC 5228 5.4",
     "require \"envelope\";\nif envelope :all :is \"from\" \"tim@example.com\" {\n"
     "   discard;\n}\n"},
    {"RFC 5228 5.5", "if not exists [\"From\",\"Date\"] {\n   discard;\n}\n"},
    {"RFC 5228 5.7",
     "if header :contains [\"From\", \"To\"] [\"idiot\", \"fool\"] {\n"
     "   discard;\n}\n"},
    {"RFC 5228 5.9", "if size :over 500K { discard; }\n"},
    {"RFC 5228 multi-line",
     "require \"reject\";\nreject text:\n.. dot-stuffed line\n"
     "Second line\n.\n;\n"},
    {"RFC 5229 3", R"(require "variables";
set "honorific"  "Mr";
set "first_name" "Wile";
set "last_name"  "Coyote";
set "vacation" text:
Dear ${HONORIFIC} ${last_name},
I'm out, please leave a message after the meep.
.
;
)"},
    {"RFC 5229 3.2", R"(require ["fileinto", "variables"];

if header :matches "List-ID" "*<*@*" {
    fileinto "INBOX.lists.${2}"; stop;
}

# Imagine the header
# Subject: [acme-users] [fwd] version 1.0 is out
if header :matches "Subject" "[*] *" {
    # ${1} will hold "acme-users",
    # ${2} will hold "[fwd] version 1.0 is out"
    fileinto "INBOX.lists.${1}"; stop;
}

# Imagine the header
# To: coyote@ACME.Example.COM
if address :matches ["To", "Cc"] ["coyote@**.com",
        "wile@**.com"] {
    # ${0} is the matching address
    # ${1} is always the empty string
    # ${2} is part of the domain name ("ACME.Example")
    fileinto "INBOX.business.${2}"; stop;
} else {
    # Control wouldn't reach this block if any match was
    # successful, so no match variables are set at this
    # point.
}

if anyof (true, address :domain :matches "To" "*.com") {
    # The second test is never evaluated, so there are
    # still no match variables set.
    stop;
}
)"},
    {"RFC 5229 4.1",
     "require \"variables\";\nset \"a\" \"juMBlEd lETteRS\";\n"
     "set :length \"b\" \"${a}\";\nset :lower \"b\" \"${a}\";\n"
     "set :upperfirst \"b\" \"${a}\";\nset :upperfirst :lower \"b\" \"${a}\";\n"
     "set :quotewildcard \"b\" \"Rock*\";\n"},
    {"RFC 5229 5",
     "require \"variables\";\nset \"state\" \"${state} pending\";\n"
     "if string :matches \" ${state} \" \"* pending *\" {\n"
     "    # the above test always succeeds\n}\n"},
    {"RFC 5230 4",
     "require \"vacation\";\nif header :contains \"subject\" \"cyrus\" {\n"
     "    vacation \"I'm out -- send mail to cyrus-bugs\";\n} else {\n"
     "    vacation \"I'm out -- call me at 321-7654\";\n}\n"},
    {"RFC 5230 4.5",
     "require \"vacation\";\nvacation :days 23 :addresses [\"tjs@example.edu\",\n"
     "                              \"ts4z@landru.example.edu\"]\n"
     "   \"I'm away until October 19.\n"
     "   If it's an emergency, call 911, I guess.\" ;\n"},
    {"RFC 5230 4.6",
     "require \"vacation\";\nvacation :mime text:\n"
     "Content-Type: multipart/alternative; boundary=foo\n\n--foo\n\n"
     "I'm at the beach relaxing.  Mmmm, surf...\n\n--foo\n"
     "Content-Type: text/html; charset=us-ascii\n\n<P>I'm at the beach.</P>\n"
     "\n--foo--\n.\n;\n"},
    {"RFC 5230 subject and from",
     "require \"vacation\";\nvacation :days 7 :subject \"Out\" "
     ":from \"hemingway@example.com\" :handle \"ho\" \"Gone\";\n"},
    {"RFC 5232 4",
     "require [\"imap4flags\"];\nif size :over 500K {\n"
     "    setflag \"\\\\Deleted\";\n}\n"},
    {"RFC 5232 5",
     "require [\"imap4flags\", \"fileinto\", \"variables\"];\n"
     "if header :contains \"from\" \"boss@frobnitzm.example.edu\" {\n"
     "    setflag \"flagvar\" \"\\\\Flagged\";\n"
     "    fileinto :flags \"${flagvar}\" \"INBOX.From Boss\";\n}\n"},
    {"RFC 5232 hasflag",
     "require [\"imap4flags\", \"variables\"];\n"
     "addflag \"flagvar\" [\"\\\\Deleted\", \"\\\\Answered\"];\n"
     "if hasflag :contains \"flagvar\" \"Deleted\" { removeflag \"flagvar\" "
     "\"\\\\Deleted\"; }\nif hasflag \"\\\\Seen\" { keep :flags \"\\\\Seen\"; }\n"},
    {"RFC 5173 5",
     "require \"body\";\nif body :raw :contains \"MAKE MONEY FAST\" {\n"
     "    discard;\n}\n"},
    {"RFC 5173 5 content",
     "require [\"body\", \"fileinto\"];\n"
     "if body :content \"text\" :contains [\"missile\", \"coordinates\"] {\n"
     "    fileinto \"secrets\";\n}\n"
     "if body :content \"audio/mp3\" :contains \"\" {\n"
     "    fileinto \"jukebox\";\n}\n"
     "if body :text :contains \"project schedule\" {\n"
     "    fileinto \"project/schedule\";\n}\n"},
    {"RFC 5231 7",
     "require [\"relational\", \"comparator-i;ascii-numeric\", \"fileinto\"];\n"
     "if header :value \"lt\" :comparator \"i;ascii-numeric\" [\"x-priority\"] "
     "[\"3\"] {\n    fileinto \"Priority\";\n}\n"
     "elsif address :count \"gt\" :comparator \"i;ascii-numeric\" [\"to\"] [\"5\"] "
     "{\n    fileinto \"SPAM\";\n}\n"
     "elsif address :value \"gt\" :all :comparator \"i;ascii-casemap\" "
     "[\"from\"] [\"M\"] {\n    fileinto \"From N-Z\";\n} else {\n"
     "    fileinto \"From A-M\";\n}\n"},
    {"RFC 5429 2.2",
     "require [\"ereject\"];\nif address :is \"from\" \"coyote@example.com\" {\n"
     "    ereject \"I am not taking mail from you, and I don't\n"
     "    want your birdseed, either!\";\n}\n"},
    {"RFC 5429 2.1",
     "require [\"reject\"];\nif header :contains \"subject\" \"Make money\" {\n"
     "    reject text:\nI am not taking mail from you.\n.\n;\n}\n"},
    {"RFC 3894 3",
     "require [\"copy\", \"fileinto\"];\nif header :contains \"subject\" "
     "\"[acme]\" {\n    fileinto :copy \"incoming\";\n    redirect :copy "
     "\"acme@example.com\";\n}\n"},
    {"RFC 5490 3.2", "require [\"fileinto\", \"mailbox\"];\nfileinto :create \"INBOX.folder\";\n"},
    {"empty script", ""},
};

// Uses the whole of Compile, parsing and validation both, so each example must also pass the
// require, tag and argument checks. EXPECT keeps going, so every failing example is listed.
TEST(VSieveParserTest, AcceptsTheRFCExamples) {
  for (const AcceptCase& c : kAccepted) {
    VResult<VSieveScript> script = VSieveValidator::Compile(c.script);
    // The status is read only on failure, so the message shows the case and its first error.
    EXPECT_TRUE(script.ok()) << c.where << ": " << (script.ok() ? "" : script.status().text());
  }
}

// A script and the exact message it must fail with.
struct ErrorCase {
  const char* script;
  const char* error;  // the whole message, "line N: reason"
};

const ErrorCase kErrors[] = {
    // Lexical faults.
    {"keep;\n\"unterminated", "line 2: unterminated string"},
    {"keep;\n/* open\ncomment", "line 2: unterminated comment"},
    {"require \"reject\";\nreject text:\nno end\n", "line 2: unterminated multi-line string"},
    {"reject text: extra\n.\n;", "line 1: \"text:\" must end its line"},
    {"if size :over 99999999999999999999 { }", "line 1: number too large"},
    {"if size :over 9000000000G { }", "line 1: number too large"},
    {"if size :over 10x { }", "line 1: malformed number"},
    {"keep;\n\nkeep @;", "line 3: unexpected character"},
    // Grammar.
    {"keep", "line 1: ';' or '{' was expected"},
    {"keep;\nif true {\n  keep;\n", "line 4: missing '}' at the end of the script"},
    {"keep;\n}", "line 2: '}' without '{'"},
    {"\"keep\";", "line 1: a command name was expected"},
    {"if [\"a\" \"b\"] {}", "line 1: ',' or ']' was expected in the string list"},
    {"if anyof (true false) {}", "line 1: true takes no test"},
    {"if anyof (true; false) {}", "line 1: ',' or ')' was expected in the test list"},
    {"if anyof (true,) {}", "line 1: a test was expected"},
    {"if header :is \"a\" [] {}", "line 1: a string was expected in the list"},
    // Commands, tests and require.
    {"keep;\nfrobnicate;", "line 2: unknown command frobnicate"},
    {"if frob { keep; }", "line 1: unknown test frob"},
    {"if true { keep; }\n\nelse { discard; }\nelse { keep; }",
     "line 4: else without a preceding if"},
    {"elsif true { keep; }", "line 1: elsif without a preceding if"},
    {"keep;\nrequire \"fileinto\";", "line 2: require must come before every other command"},
    {"if true { require \"fileinto\"; }", "line 1: require must come before every other command"},
    {"require \"regex\";", "line 1: unsupported extension \"regex\""},
    {"require [\"fileinto\",\n \"frob\"];", "line 1: unsupported extension \"frob\""},
    {"fileinto \"x\";", "line 1: fileinto needs require \"fileinto\""},
    {"\nif envelope :is \"from\" \"a\" { keep; }", "line 2: envelope needs require \"envelope\""},
    {"require \"fileinto\";\nfileinto :copy \"x\";", "line 2: :copy needs require \"copy\""},
    {"require \"fileinto\";\nfileinto :create \"x\";", "line 2: :create needs require \"mailbox\""},
    {"keep :flags \"\\\\Seen\";", "line 1: :flags needs require \"imap4flags\""},
    {"if header :count \"gt\" \"to\" \"1\" {}", "line 1: :count needs require \"relational\""},
    {"set \"a\" \"b\";", "line 1: set needs require \"variables\""},
    {"if body :contains \"x\" {}", "line 1: body needs require \"body\""},
    {"vacation \"away\";", "line 1: vacation needs require \"vacation\""},
    {"reject \"no\";", "line 1: reject needs require \"reject\""},
    // Arguments.
    {"if header :is :contains \"a\" \"b\" {}", "line 1: :contains cannot be used with :is"},
    {"if address :all :domain \"to\" \"b\" {}", "line 1: :domain cannot be used with :all"},
    {"if header :is :is \"a\" \"b\" {}", "line 1: :is given twice"},
    {"if header :over \"a\" \"b\" {}", "line 1: unknown tag :over for the header test"},
    {"if header \"a\" {}", "line 1: the header test needs a string list"},
    {"if header \"a\" \"b\" \"c\" {}", "line 1: too many arguments for the header test"},
    {"if header \"a\" :is \"b\" {}",
     "line 1: tags must come before the other arguments of the "
     "header test"},
    {"redirect [\"a@example.com\"];",
     "line 1: wrong argument for the redirect command: a string was expected"},
    {"redirect;", "line 1: the redirect command needs a string"},
    {"if size 100 {}", "line 1: too many arguments for the size test"},
    {"if size { keep; }", "line 1: size needs :over or :under"},
    {"if size :over \"1\" {}", "line 1: :over needs a number after it"},
    {"if header :comparator \"i;frob\" \"a\" \"b\" {}", "line 1: unknown comparator \"i;frob\""},
    {"if header :comparator \"i;ascii-numeric\" \"a\" \"b\" {}",
     "line 1: i;ascii-numeric needs require \"comparator-i;ascii-numeric\""},
    {"require \"comparator-i;ascii-numeric\";\n"
     "if header :contains :comparator \"i;ascii-numeric\" \"a\" \"1\" {}",
     "line 2: i;ascii-numeric cannot be used with :contains or :matches"},
    {"require \"relational\";\nif header :value \"xx\" \"a\" \"b\" {}",
     "line 2: unknown relational operator \"xx\""},
    {"require \"variables\";\nset \"1\" \"b\";",
     "line 2: \"1\" is not a variable name that can be set"},
    {"if true;", "line 1: if needs a block"},
    {"keep;\nredirect \"not an address\";",
     "line 2: redirect to an incorrect address \"not an address\""},
    {"redirect \"<a@example.com>\";",
     "line 1: redirect to an incorrect address \"<a@example.com>\""},
    {"require \"fileinto\";\nfileinto \"\";", "line 2: fileinto needs a mailbox name"},
    {"if address :is [\"from\", \"Subject\"] \"x\" {}",
     "line 1: the address test cannot read \"Subject\", which holds no addresses"},
    {"require \"imap4flags\";\nsetflag \"v\" \"\\\\Seen\";",
     "line 2: setflag names a variable only with require \"variables\""},
    {"require [\"imap4flags\", \"variables\"];\nif hasflag [\"a\", \"b c\"] \"x\" {}",
     "line 2: \"b c\" is not a variable name that can be set"},
    {"keep { }", "line 1: keep takes no block"},
    {"if { keep; }", "line 1: if needs one test"},
    {"stop true;", "line 1: stop takes no test"},
    {"if not (true, false) { }", "line 1: not needs one test"},
    {"if anyof true { }", "line 1: anyof needs a test list in parentheses"},
    {"if keep { }", "line 1: keep is a command, not a test"},
    {"exists \"a\";", "line 1: exists is a test, not a command"},
};

// ASSERT_FALSE stops at the first script that compiles when it should not. Otherwise the text must
// equal the expected message exactly.
TEST(VSieveParserTest, ReportsFaultsWithTheirLine) {
  for (const ErrorCase& c : kErrors) {
    VResult<VSieveScript> script = VSieveValidator::Compile(c.script);
    ASSERT_FALSE(script.ok()) << c.script;
    EXPECT_EQ(script.status().text(), c.error) << c.script;
  }
}

// For each of the three tests, builds a list with exactly kHeaderNamesMax names and then one more,
// alternating "from" and "to", both of which the address test accepts.
TEST(VSieveParserTest, CapsTheHeaderNamesOfOneTest) {
  for (const char* test : {"header :is", "address :is", "exists"}) {
    for (const std::size_t count :
         {VSieveValidator::kHeaderNamesMax, VSieveValidator::kHeaderNamesMax + 1}) {
      std::string names;
      for (std::size_t i = 0; i < count; ++i) {
        // For count 3 this builds "from", "to", "from" with ", " between them.
        names += std::string(i == 0 ? "" : ", ") + (i % 2 == 0 ? "\"from\"" : "\"to\"");
      }
      // exists takes only the header names; header and address also need a key list, here "x".
      const bool keys = std::string(test) != "exists";
      const std::string script = std::string("keep;\nif ") + test + " [" + names + "]" +
                                 (keys ? " \"x\"" : "") + " { discard; }";
      const VResult<VSieveScript> compiled = VSieveValidator::Compile(script);
      if (count <= VSieveValidator::kHeaderNamesMax) {
        EXPECT_TRUE(compiled.ok()) << test << ": " << compiled.status().text();
      } else {
        ASSERT_FALSE(compiled.ok()) << test;
        // The message names the test's first word, so "header :is" gives "header". The counts 101
        // and 100 are written out, so this assertion only agrees with a kHeaderNamesMax of 100.
        EXPECT_EQ(compiled.status().text(),
                  "line 2: " + std::string(test).substr(0, std::string(test).find(' ')) +
                      " names 101 header fields; at most 100 may be named in one test")
            << test;
      }
    }
  }
}

TEST(VSieveParserTest, RefusesScriptsOverTheSizeLimit) {
  const std::string script(VSieveValidator::kScriptMax + 1, '#');
  VResult<VSieveScript> compiled = VSieveValidator::Compile(script);
  ASSERT_FALSE(compiled.ok());
  EXPECT_EQ(compiled.status().text(), "line 1: script larger than 65536 bytes");
  EXPECT_TRUE(VSieveValidator::Compile(script.substr(1)).ok());
}

TEST(VSieveParserTest, RefusesNestingBeyondTheLimit) {
  // Puts each "if true {" on its own line, so the '{' one level beyond kNestingMax sits on line
  // kNestingMax + 1, which is 33 in the expected message.
  auto nested = [](int depth) {
    std::string script;
    for (int i = 0; i < depth; ++i) {
      script += "if true {\n";
    }
    script += "keep;\n";
    for (int i = 0; i < depth; ++i) {
      script += "}\n";
    }
    return script;
  };
  EXPECT_TRUE(VSieveValidator::Compile(nested(VSieveParser::kNestingMax)).ok());
  VResult<VSieveScript> deep = VSieveValidator::Compile(nested(VSieveParser::kNestingMax + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.status().text(), "line 33: nested too deeply");
  // Tests nest through not and anyof as well; a deep chain must not exhaust the stack.
  std::string tests = "if ";
  for (int i = 0; i < 10000; ++i) {
    tests += "not ";
  }
  tests += "true { keep; }";
  VResult<VSieveScript> deepTests = VSieveValidator::Compile(tests);
  ASSERT_FALSE(deepTests.ok());
  EXPECT_EQ(deepTests.status().text(), "line 1: nested too deeply");
}

// Only parses, so the unknown command "x" is allowed. The Sieve text is "a\\b\"c\q": a backslash
// is dropped and the next byte kept, which gives a\b"cq.
TEST(VSieveParserTest, ReadsStringsAndNumbersAsDefined) {
  // After "text:", a comment may end the line. The ".." line loses one dot, CRLF is kept, and the
  // lone "." line closes the string. 1K is 1024, lower-case m is read as M (2^20), and G is 2^30.
  VResult<VSieveScript> script = VSieveParser::Parse(
      "x \"a\\\\b\\\"c\\q\" text: # comment\r\n..dot\r\nline\r\n.\r\n 1K 2m 3G 0 :TaG;");
  ASSERT_TRUE(script.ok()) << script.status().text();
  const std::vector<VSieveArgument>& arguments = script.value().commands.at(0).arguments;
  ASSERT_EQ(arguments.size(), 7u);
  EXPECT_EQ(arguments[0].strings.at(0), "a\\b\"cq");
  EXPECT_EQ(arguments[1].strings.at(0), ".dot\r\nline\r\n");
  EXPECT_EQ(arguments[2].number, 1024u);
  EXPECT_EQ(arguments[3].number, 2u * 1024 * 1024);
  EXPECT_EQ(arguments[4].number, 3ull * 1024 * 1024 * 1024);
  EXPECT_EQ(arguments[5].number, 0u);
  EXPECT_EQ(arguments[6].tag, ":tag");
  EXPECT_EQ(arguments[6].line, 5);
}

}  // namespace

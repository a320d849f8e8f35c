// The stored message as Sieve reads it: decoded and unfolded fields, MIME leaves decoded from
// their transfer encodings, and a body test over them; RFC 2047's own examples for the
// encoded words.

#include "mailbox/VSieveStoredMessage.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "mailbox/VSieveInterpreter.h"
#include "mailbox/VSieveValidator.h"

namespace {

// Hands out at most `step` bytes a call, so that reads cross slice boundaries.
VMessageReader TextReader(const std::string& text, std::size_t step) {
  return
      [&text, step](std::uint64_t offset, std::uint64_t maxLength) -> std::optional<std::string> {
        if (offset >= text.size()) {
          return std::nullopt;
        }
        const std::uint64_t n = std::min<std::uint64_t>({maxLength, step, text.size() - offset});
        return text.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
      };
}

const std::string kMessage =
    "From: =?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>\r\n"
    "To: user@example.com\r\n"
    "Subject: =?utf-8?B?Y2Fmw6k=?= and\r\n"
    "\tmore\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "UGxlYXNlIGNoZWNrIHRoZSBtaXNzaWxl\r\n"
    "IGNvb3JkaW5hdGVzLg==\r\n"
    "--b1\r\n"
    "Content-Type: text/html\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<p>Caf=C3=A9 at=\r\n"
    " noon</p>\r\n"
    "--b1\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "\r\n"
    "inner text\r\n"
    "--b1--\r\n";

TEST(VSieveStoredMessageTest, ReadsFieldsAndPartsDecoded) {
  for (const std::size_t step : {std::size_t{7}, kMIMESliceSize}) {
    const VSieveStoredMessage message(TextReader(kMessage, step), kMessage.size(),
                                      "sender@example.org", "user@example.com");
    EXPECT_EQ(message.headerValues("SUBJECT"), std::vector<std::string>{"caf\xC3\xA9 and\tmore"});
    EXPECT_EQ(message.headerValues("from"),
              std::vector<std::string>{"Andr\xC3\xA9 Pirard <PIRARD@vm1.ulg.ac.be>"});
    EXPECT_TRUE(message.headerValues("Cc").empty());
    const std::vector<VSieveMessage::BodyPart> parts = message.bodyParts();
    ASSERT_EQ(parts.size(), 3u) << step;
    EXPECT_EQ(parts[0].contentType, "text/plain");
    EXPECT_EQ(parts[0].text, "Please check the missile coordinates.");
    EXPECT_EQ(parts[1].contentType, "text/html");
    EXPECT_EQ(parts[1].text, "<p>Caf\xC3\xA9 at noon</p>");
    EXPECT_EQ(parts[2].contentType, "text/plain");
    EXPECT_EQ(parts[2].text, "inner text");
    EXPECT_EQ(message.rawBody().substr(0, 10), "preamble\r\n");
  }
}

TEST(VSieveStoredMessageTest, BodyTestsReadTheDecodedParts) {
  const VSieveStoredMessage message(TextReader(kMessage, kMIMESliceSize), kMessage.size(),
                                    "sender@example.org", "user@example.com");
  struct Case {
    const char* test;
    bool holds;
  };
  const Case cases[] = {
      {"body :content \"text\" :contains \"missile\"", true},
      {"body :text :contains \"coordinates\"", true},
      {"body :raw :contains \"missile\"", false},  // base64 in the stored text
      {"body :content \"text/html\" :contains \"caf\xC3\xA9\"", true},
      {"body :content \"text/html\" :contains \"missile\"", false},
      {"header :is \"subject\" \"CAF\xC3\xA9 and\tmore\"", true},
      {"header :is \"subject\" \"CAF\xC3\x89 and\tmore\"", false},  // casemap is ASCII only
      {"header :contains \"subject\" \"CAF\"", true},
      {"address :localpart :is \"from\" \"pirard\"", true},
  };
  for (const Case& c : cases) {
    const std::string script = std::string("require \"body\";\nif ") + c.test + " { discard; }";
    VResult<VSieveScript> compiled = VSieveValidator::Compile(script);
    ASSERT_TRUE(compiled.ok()) << compiled.status().text();
    const VSieveOutcome outcome = VSieveInterpreter::Run(compiled.value(), message, {});
    ASSERT_FALSE(outcome.actions.empty());
    EXPECT_EQ(outcome.actions[0].kind == VSieveAction::Kind::kDiscard, c.holds) << c.test;
  }
}

TEST(VSieveStoredMessageTest, ReadsABoundedHeaderAndFindsFieldsByName) {
  // A header far beyond the bound, read through a reader that counts what it hands out: the
  // fields before the bound are found, those after are not, and the bytes read stay near the
  // bound, however large the header.
  struct Case {
    const char* name;
    std::size_t fields;
    std::size_t fieldSize;
    std::size_t lastSeen;  // the number of the last X-F field seen; the next is not
  };
  const Case cases[] = {
      // "Subject: first" and 999 X-F fields make the 1000 fields seen.
      {"many small fields", 50'000, 20, VSieveStoredMessage::kHeaderFieldsMax - 2},
      // 16 bytes of Subject, then 13 whole fields of 20,012 bytes fit into 256 KB.
      {"a few large fields", 200, 20'000, 12},
  };
  for (const Case& c : cases) {
    std::string text = "Subject: first\r\n";
    for (std::size_t i = 0; i < c.fields; ++i) {
      std::string number = std::to_string(i);
      number.insert(0, 5 - number.size(), '0');
      text += "X-F" + number + ": " + std::string(c.fieldSize, 'v') + "\r\n";
    }
    text += "Subject: last\r\n\r\nthe body\r\n";
    std::uint64_t handedOut = 0;
    VMessageReader reader = [&text, &handedOut](
                                std::uint64_t offset,
                                std::uint64_t maxLength) -> std::optional<std::string> {
      if (offset >= text.size()) {
        return std::nullopt;
      }
      const std::uint64_t n = std::min<std::uint64_t>(maxLength, text.size() - offset);
      handedOut += n;
      return text.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
    };
    const VSieveStoredMessage message(reader, text.size(), "a@b", "c@d");
    EXPECT_LE(handedOut, VSieveStoredMessage::kHeaderBytesMax + 64 * 1024) << c.name;
    EXPECT_TRUE(message.headerCut()) << c.name;
    EXPECT_EQ(message.headerValues("subject"), std::vector<std::string>{"first"}) << c.name;
    EXPECT_EQ(message.headerValues("X-F00000").size(), 1u) << c.name;
    std::string lastSeen = std::to_string(c.lastSeen);
    lastSeen.insert(0, 5 - lastSeen.size(), '0');
    std::string firstUnseen = std::to_string(c.lastSeen + 1);
    firstUnseen.insert(0, 5 - firstUnseen.size(), '0');
    EXPECT_EQ(message.headerValues("x-f" + lastSeen).size(), 1u) << c.name << " " << lastSeen;
    EXPECT_TRUE(message.headerValues("x-f" + firstUnseen).empty()) << c.name << " " << firstUnseen;
    // The body is still found after the whole header.
    EXPECT_EQ(message.rawBody(), "the body\r\n") << c.name;
  }
  // A header within the bounds is read whole and not said to be cut.
  const VSieveStoredMessage small(TextReader(kMessage, 7), kMessage.size(), "a@b", "c@d");
  EXPECT_FALSE(small.headerCut());
}

}  // namespace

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

}  // namespace

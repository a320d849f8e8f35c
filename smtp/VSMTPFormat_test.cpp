/*
 * Checks the texts the SMTP server composes against exact expected strings: reply lines from
 * FormSMTPReply, the "with" word from ReceivedProtocol, and the trace header from
 * FormReceivedHeader. The cases build a VReceivedInfo from one shared base (Info) and change only
 * the fields under test. Both formatters are also checked for cutting overlong output to their
 * byte limits while still ending with CR LF.
 */
#include "smtp/VSMTPFormat.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(FormSMTPReplyTest, PutsCodeParameterMessageAndComment) {
  struct Case {
    int code;
    bool continued;
    std::optional<std::string_view> parameter;
    std::string_view message;
    std::optional<std::string_view> comment;
    std::string expected;
  };
  // The last case shows that an empty parameter differs from no parameter: it still adds its
  // blank, so "250" is followed by two blanks.
  const std::vector<Case> cases = {
      {250, false, std::nullopt, "OK", std::nullopt, "250 OK\r\n"},
      {250, true, "mail.test", "is pleased to meet you", std::nullopt,
       "250-mail.test is pleased to meet you\r\n"},
      {250, false, "mail.test", "your name is not", "client.test",
       "250 mail.test your name is not client.test\r\n"},
      {571, false, "<a@b.test>", "we do not relay.", std::nullopt,
       "571 <a@b.test> we do not relay.\r\n"},
      {250, false, "", "x", std::nullopt, "250  x\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormSMTPReply(c.code, c.continued, c.parameter, c.message, c.comment), c.expected)
        << c.expected;
  }
}

TEST(FormSMTPReplyTest, ALongReplyIsCutButKeepsItsLineEnd) {
  const std::string longText(2 * kSMTPReplyMax, 'x');
  const std::string reply = FormSMTPReply(250, false, std::nullopt, longText);
  // Twice the limit of text is cut to exactly kSMTPReplyMax bytes. The last two bytes are still CR
  // LF, so the bytes just before them are text.
  EXPECT_EQ(reply.size(), kSMTPReplyMax);
  EXPECT_TRUE(reply.ends_with("xx\r\n"));
  EXPECT_TRUE(reply.starts_with("250 xx"));
}

VReceivedInfo Info() {
  VReceivedInfo info;
  info.remoteHostName = "client.test";
  info.fromHostComment = "[192.0.2.5] verified";
  info.mailHostName = "mail.zelmora.test";
  info.serverVersion = "1.0b5";
  info.extendedService = true;
  info.fileID = 10042;
  info.gmtSeconds = 889106829;  // Thu, 05 Mar 1998 14:07:09 GMT
  // The expected header shows the GMT time moved three hours on and marked "+0300", so the header
  // prints local time plus the zone offset.
  info.localTimeDelta = 3 * 3600;
  return info;
}

TEST(FormReceivedHeaderTest, ComposesTheThreeLines) {
  VReceivedInfo one = Info();
  one.onlyRecipient = "<rcpt@remote.test>";
  EXPECT_EQ(FormReceivedHeader(one),
            "\r\nReceived: from client.test ([192.0.2.5] verified)\r\n"
            "  by mail.zelmora.test (Zelmora SMTP 1.0b5)\r\n"
            "  with ESMTP id 10042 for <rcpt@remote.test>; Thu, 05 Mar 1998 17:07:09 +0300\r\n");

  VReceivedInfo plain = Info();
  plain.fromHostComment = "";
  plain.extendedService = false;
  EXPECT_EQ(FormReceivedHeader(plain),
            "\r\nReceived: from client.test\r\n"
            "  by mail.zelmora.test (Zelmora SMTP 1.0b5)\r\n"
            "  with SMTP id 10042; Thu, 05 Mar 1998 17:07:09 +0300\r\n");
}

// RFC 3848: TLS and a login show in the "with" word, so a reader can tell a logged-in
// submission from a stranger's mail.
TEST(FormReceivedHeaderTest, WithTellsTLSAndLogin) {
  struct Case {
    bool extended, tls, authenticated;
    const char* protocol;
  };
  // The last two cases show that without EHLO, TLS alone still gives "SMTP", but a login gives
  // "ESMTPSA" anyway.
  const Case cases[] = {{false, false, false, "SMTP"}, {true, false, false, "ESMTP"},
                        {true, true, false, "ESMTPS"}, {true, false, true, "ESMTPA"},
                        {true, true, true, "ESMTPSA"}, {false, true, true, "ESMTPSA"},
                        {false, true, false, "SMTP"}};
  for (const Case& c : cases) {
    VReceivedInfo info = Info();
    info.extendedService = c.extended;
    info.tls = c.tls;
    info.authenticated = c.authenticated;
    EXPECT_EQ(ReceivedProtocol(info), c.protocol);
    // The word must also appear in the composed header, between "  with " and " id ".
    EXPECT_NE(FormReceivedHeader(info).find(std::string("  with ") + c.protocol + " id "),
              std::string::npos)
        << c.protocol;
  }
}

TEST(FormReceivedHeaderTest, AnOverlongHeaderIsCutButStillEndsItsLine) {
  VReceivedInfo info = Info();
  const std::string longName(254, 'd');
  // A 254-byte "by" host and a 249-byte recipient together go past kReceivedHeaderMax bytes, so
  // the cut must happen.
  const std::string longRecipient = "<" + std::string(240, 'r') + "@x.test>";
  info.mailHostName = longName;
  info.onlyRecipient = longRecipient;
  const std::string header = FormReceivedHeader(info);
  EXPECT_EQ(header.size(), kReceivedHeaderMax);
  EXPECT_TRUE(header.ends_with("\r\n"));
  // Only the tail is lost; the header's start is intact.
  EXPECT_TRUE(header.starts_with("\r\nReceived: from client.test"));
}

}  // namespace

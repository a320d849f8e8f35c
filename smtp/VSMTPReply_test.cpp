/*
 * Tests the reply-line parser against well-formed and broken lines, and the EHLO keyword test
 * against matches, prefixes and longer words.
 */
#include "smtp/VSMTPReply.h"

#include <gtest/gtest.h>

TEST(VSMTPReplyTest, LinesOfWellFormedAndBrokenReplies) {
  struct Case {
    const char* line;
    int code;
    bool continued;
    const char* text;
  };
  // In "2500-x" the fourth digit is the skipped separator, so the line does not continue and its
  // text is "-x"; in "ok then" the 'o' is skipped likewise.
  const Case cases[] = {
      {"250-mx.example.test greets you", 250, true, "mx.example.test greets you"},
      {"250 OK", 250, false, "OK"},
      {"250", 250, false, ""},
      {"250-", 250, true, ""},
      {"554 5.7.1 no", 554, false, "5.7.1 no"},
      // Broken servers: the digits read are the code, and only '-' continues a reply.
      {"2500-x", 250, false, "-x"},
      {"25-x", 25, true, "x"},
      {"-x", 0, true, "x"},
      {"", 0, false, ""},
      {"ok then", 0, false, "k then"},
  };
  for (const Case& c : cases) {
    const VSMTPReplyLine reply = ParseSMTPReplyLine(c.line);
    EXPECT_EQ(reply.code, c.code) << c.line;
    EXPECT_EQ(reply.continued, c.continued) << c.line;
    EXPECT_EQ(reply.text, c.text) << c.line;
  }
}

TEST(VSMTPReplyTest, ExtensionKeywords) {
  EXPECT_TRUE(SMTPReplyNamesKeyword("SIZE 1000", "SIZE"));
  EXPECT_TRUE(SMTPReplyNamesKeyword("  dsn", "DSN"));
  EXPECT_TRUE(SMTPReplyNamesKeyword("SIZE=1000", "SIZE"));
  EXPECT_FALSE(SMTPReplyNamesKeyword("SIZEX", "SIZE"));
  EXPECT_FALSE(SMTPReplyNamesKeyword("DS", "DSN"));
  // The keyword must start the text once blanks are skipped, so a longer word ending in it does
  // not count.
  EXPECT_FALSE(SMTPReplyNamesKeyword("X-DSN", "DSN"));
}

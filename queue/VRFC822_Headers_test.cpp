/*
 * Checks HasRFCKey and CheckRFCKey against a table of lines and keys. A key matches, without
 * regard to case, only when it is followed by optional blanks or tabs and then a colon. On a
 * match, CheckRFCKey strips the key, the colon and the blanks after it. Lines that start with
 * whitespace or another name, or whose name only begins with the key, never match.
 */
#include "queue/VRFC822.h"

#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(VRFC822HeadersTest, MatchesKeyBlanksAndColon) {
  const struct {
    std::string_view line;
    std::string_view key;
    bool matches;
    std::string_view rest;  // the line after a match
  } cases[] = {
      {"Date: Thu, 05 Mar 1998", tRFCDate, true, "Thu, 05 Mar 1998"},
      {"date :  x", tRFCDate, true, "x"},
      {"DATE\t:\tx y", tRFCDate, true, "x y"},
      {"Date:", tRFCDate, true, ""},
      {"Message-ID: <a@b>", tRFCMessageID, true, "<a@b>"},
      {"message-id:<a@b>", tRFCMessageID, true, "<a@b>"},
      {"Received: from x", tRFCReceived, true, "from x"},
      // Not by prefix: only blanks, tabs and the colon may follow the key.
      {"Received-By: x", tRFCReceived, false, ""},
      {"Dates: x", tRFCDate, false, ""},
      {"Message-Identifier: x", tRFCMessageID, false, ""},
      {"Date x", tRFCDate, false, ""},
      {"Date", tRFCDate, false, ""},
      {"Dat", tRFCDate, false, ""},
      {"X-Date: x", tRFCDate, false, ""},
      {" Date: x", tRFCDate, false, ""},  // a continuation line
      {"", tRFCDate, false, ""},
      {"Cc: a", tRFCCc, true, "a"},
      {"Content-Type: text/plain", tRFCContentType, true, "text/plain"},
      {"Content-Transfer-Encoding: base64", tRFCContentType, false, ""},
  };
  for (const auto& c : cases) {
    // CheckRFCKey takes the view by reference and shortens it, so it gets a copy of the case's
    // line.
    std::string_view line = c.line;
    // HasRFCKey takes its view by value, so the CheckRFCKey call after it still sees the whole
    // line.
    EXPECT_EQ(HasRFCKey(line, c.key), c.matches) << c.line;
    ASSERT_EQ(CheckRFCKey(line, c.key), c.matches) << c.line;
    // A failed match must leave the view exactly as it was.
    EXPECT_EQ(line, c.matches ? c.rest : c.line) << c.line;
  }
}

}  // namespace

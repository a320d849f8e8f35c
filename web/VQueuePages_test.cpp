#include "web/VQueuePages.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Cutting happens after escaping, one whole character (and its whole reference) at a time.
TEST(VQueuePagesTest, CutEscapedNeverSplitsACharacterOrAReference) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string u = "\xC3\xBC";  // one two-byte character
  const Case cases[] = {
      {"fits", "abc", 10, "abc"},
      {"plain cut", "abcdef", 4, "abcd"},
      {"markup escaped", "<img>", 100, "&lt;img&gt;"},
      {"reference kept whole", "a<b", 4, "a"},
      {"reference fits exactly", "a<b", 5, "a&lt;"},
      {"two-byte character kept whole", "a" + u + u, 4, "a" + u},
      {"two-byte character fits exactly", "a" + u + u, 5, "a" + u + u},
      {"caret escaped so it is never a code", "^U", 100, "&#94;U"},
      {"a broken sequence goes byte by byte",
       "a\xC3"
       "b",
       3,
       "a\xC3"
       "b"},
      {"a lone continuation byte", "\x80x", 1, "\x80"},
      {"a sequence cut by the end", "a\xE2\x82", 10, "a\xE2\x82"},
      {"no room", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VQueuePages::CutEscaped(c.text, c.max), c.expected) << c.name;
    EXPECT_LE(VQueuePages::CutEscaped(c.text, c.max).size(), c.max) << c.name;
  }
}

}  // namespace

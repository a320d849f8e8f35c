/*
 * Checks the encoder against one table of inputs, each fed whole, split in two at every offset,
 * and one byte at a time. State carried across calls must give the same stored text, escape count
 * and completion flag in every case. A last test feeds lines far longer than the chunks.
 */
#include "mailbox/VMailboxTextEncoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One expected result: the stored text, how many lines got ">", and what finish returned.
struct EncodeCase {
  std::string input;
  std::string stored;
  std::size_t escaped;
  bool completed;  // finish() had to add the last line end
};

const std::vector<EncodeCase>& Cases() {
  // Built once; "From " is escaped only on a line after an empty line, never on the first line,
  // and only for those exact five bytes in that letter case.
  static const std::vector<EncodeCase> cases = {
      {"", "", 0, false},
      {"a\r\nb\r\n", "a\r\nb\r\n", 0, false},
      {"a\nb\n", "a\r\nb\r\n", 0, false},          // bare LF
      {"a\rb\r", "a\r\nb\r\n", 0, false},          // bare CR
      {"a\r\rb\r\n", "a\r\n\r\nb\r\n", 0, false},  // CR CR is two line ends
      {"no end", "no end\r\n", 0, true},
      {"x\r\n\r\nFrom me\r\n", "x\r\n\r\n>From me\r\n", 1, false},
      {"x\n\nFrom me", "x\r\n\r\n>From me\r\n", 1, true},
      {"x\r\nFrom me\r\n", "x\r\nFrom me\r\n", 0, false},    // not after an empty line
      {"From me\r\n", "From me\r\n", 0, false},              // the first line never counts
      {"\r\nFrom me\r\n", "\r\n>From me\r\n", 1, false},     // the second one does
      {"x\r\n\r\nFrom\r\n", "x\r\n\r\nFrom\r\n", 0, false},  // no blank after it
      {"x\r\n\r\nFrom", "x\r\n\r\nFrom\r\n", 0, true},       // held bytes at the end
      {"x\r\n\r\nFromage\r\n", "x\r\n\r\nFromage\r\n", 0, false},
      {"x\r\n\r\nfrom me\r\n", "x\r\n\r\nfrom me\r\n", 0, false},  // letter case counts
      {"x\r\n\r\n From me\r\n", "x\r\n\r\n From me\r\n", 0, false},
      {"\r\n\r\nFrom a\r\n\r\nFrom b\r\nFrom c\r\n", "\r\n\r\n>From a\r\n\r\n>From b\r\nFrom c\r\n",
       2, false},
      {"a\r", "a\r\n", 0, false},  // a CR at the very end is a line end
  };
  return cases;
}

// Feeds the pieces in order and always calls finish, as a stored message would.
std::string Encode(const std::vector<std::string_view>& pieces, std::size_t& escaped,
                   bool& completed) {
  VMailboxTextEncoder encoder;
  std::string out;
  for (std::string_view piece : pieces) {
    encoder.encode(piece, out);
  }
  completed = encoder.finish(out);
  escaped = encoder.escapedLines();
  return out;
}

// Tags every expectation with how the input was cut and with the input itself.
void Check(const EncodeCase& c, const std::vector<std::string_view>& pieces,
           const std::string& how) {
  std::size_t escaped = 0;
  bool completed = false;
  EXPECT_EQ(Encode(pieces, escaped, completed), c.stored) << how << " input: " << c.input;
  EXPECT_EQ(escaped, c.escaped) << how << " input: " << c.input;
  EXPECT_EQ(completed, c.completed) << how << " input: " << c.input;
}

TEST(VMailboxTextEncoderTest, WholeInput) {
  for (const EncodeCase& c : Cases()) {
    Check(c, {c.input}, "whole");
  }
}

TEST(VMailboxTextEncoderTest, InputSplitAtEveryOffset) {
  for (const EncodeCase& c : Cases()) {
    const std::string_view input = c.input;
    // The split runs from 0 to the full size, so an empty first or last piece is also fed.
    for (std::size_t split = 0; split <= input.size(); ++split) {
      Check(c, {input.substr(0, split), input.substr(split)}, "split at " + std::to_string(split));
    }
  }
}

TEST(VMailboxTextEncoderTest, InputOneByteAtATime) {
  for (const EncodeCase& c : Cases()) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.input.size(); ++i) {
      bytes.push_back(std::string_view(c.input).substr(i, 1));
    }
    Check(c, bytes, "bytewise");
  }
}

TEST(VMailboxTextEncoderTest, VeryLongLinesPassWhole) {
  // Lines of 300000 bytes fed in 1000-byte chunks go through the fast path across many calls; the
  // "From " after the empty line is still escaped, and the last line, which has no end, is
  // completed.
  const std::string longLine(300000, 'x');
  const std::string input = "a\r\n\r\n" + longLine + "\r\n\r\nFrom " + longLine;
  std::size_t escaped = 0;
  bool completed = false;
  const std::string_view view = input;
  // Chunks much smaller than the lines.
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0; pos < view.size(); pos += 1000) {
    pieces.push_back(view.substr(pos, 1000));
  }
  EXPECT_EQ(Encode(pieces, escaped, completed),
            "a\r\n\r\n" + longLine + "\r\n\r\n>From " + longLine + "\r\n");
  EXPECT_EQ(escaped, 1u);
  EXPECT_TRUE(completed);
}

}  // namespace

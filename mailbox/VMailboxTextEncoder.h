#pragma once
// Turns a message text into its stored form in a text mailbox, chunk by chunk:
// every line end (CR LF, bare LF, bare CR) becomes CR LF, a line that follows an empty
// line and begins with "From " gets a ">" in front of it, and `finish` completes an
// unterminated last line. Lines may have any length and chunks may split the input
// anywhere, even inside "From " or between CR and LF; the result is the same.
// Pure and single-threaded: one encoder per stored message.

#include <cstddef>
#include <string>
#include <string_view>

class VMailboxTextEncoder {
 public:
  // Appends the stored form of the next `input` bytes to `out`. A few bytes (a CR, the
  // start of a possible "From ") may be held back until the next call or `finish`.
  void encode(std::string_view input, std::string& out);
  // Appends whatever was held back and, when the last line has no line end, CR LF.
  // Returns true when a line end had to be added.
  bool finish(std::string& out);

  std::size_t escapedLines() const { return escapedLines_; }

 private:
  void endLine(std::string& out);
  void addByte(char c, std::string& out);
  bool mayBeSeparator() const { return held_ > 0 || (!lineHasBytes_ && prevLineEmpty_); }

  bool pendingCR_ = false;      // a CR was seen; the next byte tells whether LF follows
  bool lineHasBytes_ = false;   // the current line has bytes (written or held)
  bool prevLineEmpty_ = false;  // the first line of a text never follows an empty line
  std::size_t held_ = 0;        // bytes of "From " held back at the start of the line
  std::size_t escapedLines_ = 0;
};

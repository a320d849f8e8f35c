#pragma once
// How the delivery client reads the lines of a remote server's reply: the code, whether more
// lines follow, the text, and the extensions an EHLO reply names. Pure functions, so any
// thread may call them and a fuzzer can drive them alone.

#include <string_view>

struct VSMTPReplyLine {
  int code = 0;            // the leading digits, at most three; 0 when there are none
  bool continued = false;  // a '-' right after the digits: more lines of the reply follow
  std::string_view text;   // what follows the character after the digits
};

// One reply line, without its line end. A line of a broken server still gives a result: the
// code is whatever digits it starts with, and a line without '-' ends the reply.
VSMTPReplyLine ParseSMTPReplyLine(std::string_view line);

// Whether the text of an EHLO reply line names `keyword` (written in capitals): blanks
// skipped, letter case ignored, followed by the end, a blank or '='.
bool SMTPReplyNamesKeyword(std::string_view text, std::string_view keyword);

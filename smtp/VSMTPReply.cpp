/*
 * Parses single SMTP reply lines and tests EHLO lines for extension keywords; the parsed text is a
 * view into the caller's line, which must outlive the result.
 */
#include "smtp/VSMTPReply.h"

#include <cstddef>

VSMTPReplyLine ParseSMTPReplyLine(std::string_view line) {
  VSMTPReplyLine reply;
  std::size_t i = 0;
  for (; i < line.size() && i < 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
    reply.code = reply.code * 10 + (line[i] - '0');
  }
  reply.continued = i < line.size() && line[i] == '-';
  if (i < line.size()) {
    // The one character after the digits is skipped whatever it is, so "250" and "250-" both give
    // empty text.
    reply.text = line.substr(i + 1);
  }
  return reply;
}

bool SMTPReplyNamesKeyword(std::string_view text, std::string_view keyword) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  if (text.size() < keyword.size()) {
    return false;
  }
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    const char c = text[i];
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != keyword[i]) {
      return false;
    }
  }
  // The keyword must end there: "SIZEX" does not name SIZE.
  return text.size() == keyword.size() || text[keyword.size()] == ' ' ||
         text[keyword.size()] == '=';
}

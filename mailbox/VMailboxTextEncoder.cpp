/*
 * Encodes by runs where it can and byte by byte where a line end or a possible "From " start needs
 * state; endLine releases held bytes and records whether the finished line was empty.
 */
#include "mailbox/VMailboxTextEncoder.h"

#include "mailbox/VUnixMailboxFormat.h"

void VMailboxTextEncoder::encode(std::string_view input, std::string& out) {
  std::size_t pos = 0;
  while (pos < input.size()) {
    // Once a line has a byte and nothing is held, no separator can start, so the rest up to the
    // next CR or LF is copied at once.
    if (!pendingCR_ && !mayBeSeparator()) {
      // Fast path: copy the run up to the next line-end byte as it is.
      const std::size_t stop = input.find_first_of("\r\n", pos);
      const std::size_t end = stop == std::string_view::npos ? input.size() : stop;
      if (end > pos) {
        out.append(input.substr(pos, end - pos));
        lineHasBytes_ = true;
        pos = end;
        continue;
      }
    }
    addByte(input[pos], out);
    ++pos;
  }
}

void VMailboxTextEncoder::addByte(char c, std::string& out) {
  if (pendingCR_) {
    pendingCR_ = false;
    endLine(out);
    if (c == '\n') {
      return;  // CR LF: one line end
    }
  }
  if (c == '\r') {
    pendingCR_ = true;
    return;
  }
  if (c == '\n') {
    endLine(out);
    return;
  }
  if (mayBeSeparator()) {
    if (c == tMessageSeparator[held_]) {
      ++held_;
      lineHasBytes_ = true;
      if (held_ == tMessageSeparator.size()) {
        out += '>';
        out += tMessageSeparator;
        held_ = 0;
        ++escapedLines_;
      }
      return;
    }
    // For "Fromage", the held "From" is written here and the "a" is written below.
    out.append(tMessageSeparator.substr(0, held_));
    held_ = 0;
  }
  lineHasBytes_ = true;
  out += c;
}

void VMailboxTextEncoder::endLine(std::string& out) {
  out.append(tMessageSeparator.substr(0, held_));
  held_ = 0;
  prevLineEmpty_ = !lineHasBytes_;
  lineHasBytes_ = false;
  out += "\r\n";
}

bool VMailboxTextEncoder::finish(std::string& out) {
  if (pendingCR_) {
    pendingCR_ = false;
    endLine(out);
    // A trailing CR already counts as a line end, so nothing was added: "a\r" gives "a\r\n" and
    // false.
    return false;
  }
  if (lineHasBytes_) {
    endLine(out);
    return true;
  }
  return false;
}

#pragma once
// Converting stored message text (CR LF line ends) into the dot-terminated wire form of
// POP3 RETR/TOP and SMTP DATA. Pure: callers keep the state between calls and call again
// with more source text or an emptied destination.

#include <cstddef>
#include <string_view>

// End-of-line states kept between calls.
inline constexpr int kEncodeMidLine = 0;    // inside a line
inline constexpr int kEncodeAfterCR = 1;    // a CR was sent; an LF right after it is skipped
inline constexpr int kEncodeLineStart = 2;  // at the start of a line (the initial state)

// Encodes `source` from `position` on into `destination`, which always keeps room for the
// two bytes one source byte can become. A CR or a bare LF ends a line and is sent as CR LF;
// an LF right after a CR is skipped; a "." at the start of a line is doubled, so no stored
// line can end the transfer early.
//
// With `inBody` given, lines are counted only once the empty line ending the headers was
// reached (that line included); with `lineBudget` given, each counted line decreases it and
// the function returns when it reaches 0. A budget of 0 or less sends nothing.
// Advances `position` over the bytes consumed and returns the number of bytes written.
std::size_t EncodeFileOutput(std::string_view source, std::size_t& position, char* destination,
                             std::size_t destinationSize, int& endOfLineState,
                             bool* inBody = nullptr, int* lineBudget = nullptr);

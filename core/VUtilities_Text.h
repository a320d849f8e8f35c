#pragma once
// Text comparison, case and matching helpers. The server works with 8-bit texts throughout;
// "letters" are the ASCII letters and no other byte is ever case-folded. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

// True when the first `length` bytes are equal, ASCII letters compared without case. A text
// shorter than `length` must then end at the same place as the other one.
bool CmpStringsNoCase(std::string_view a, std::string_view b, std::size_t length);
bool EqualStringsNoCase(std::string_view a, std::string_view b);  // whole texts
bool EqualStringsWithCase(std::string_view a, std::string_view b);

void ToLowerCase(std::string& text);  // in place, ASCII letters only
void ToUpperCase(std::string& text);
std::string LowerCased(std::string_view text);
std::string UpperCased(std::string_view text);

bool IsAlphaDigit(char c);  // ASCII letter or decimal digit
int HexDigit(char c);       // 0 to 15 for 0-9, a-f, A-F; -1 otherwise

// True when `text` starts with `prefix` (case ignored); the prefix is then removed from it.
bool DoesBeginWithNoCase(std::string& text, std::string_view prefix);
bool DoesBeginWithNoCase(std::string_view& text, std::string_view prefix);
// True when `text` starts with `prefix` (case ignored) directly followed by "/"; the prefix and
// the "/" are then removed from it.
bool DoesBeginWithPathComponent(std::string& text, std::string_view prefix);
bool DoesBeginWithPathComponent(std::string_view& text, std::string_view prefix);

// True when `filter` is empty or occurs anywhere in `bytes`, case ignored.
bool MatchFilterText(std::string_view bytes, std::string_view filter);
bool MatchFilter(std::string_view text, std::string_view filter);

// Mailbox-name patterns: "*" matches any sequence, "%" any sequence without "/"; every other
// character matches itself exactly (case-sensitive). Runs in time proportional to
// name length x pattern length, whatever wildcards a client sends.
bool CheckAgainstSample(std::string_view name, std::string_view pattern);
// Whether names below `name` could match `pattern`; answered conservatively: always true.
bool CanMatchInferiors(std::string_view name, std::string_view pattern);

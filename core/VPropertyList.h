#pragma once
// Old-style property-list text: the format of the settings files. Pure functions: no files,
// no locks, usable from any thread.
//
// The reader accepts quoted ("..." or '...') and bare strings, backslash escapes (\n \t \"
// \\ ..., \Uxxxx written as UTF-8, \ooo octal giving one byte), dictionaries { k = v; },
// arrays ( a, b ), data <0fa1 b2>, // and /* */ comments, and a top-level dictionary written
// without its braces. Nesting is bounded (kPropertyListMaxDepth), so a hostile file cannot
// exhaust the stack; every error comes back as a value naming the line.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/VSettings.h"
#include "core/VStatus.h"

inline constexpr std::size_t kPropertyListMaxDepth = 64;

// The single value held by `text` (comments and white space around it are allowed).
VResult<VSettingsValue> ParsePropertyList(std::string_view text);

// The text of `value`, indented by four blanks per level with "\n" line ends, ASCII only:
// bytes outside printable ASCII are written as octal escapes, so reading it back gives the
// same bytes. Strings made only of letters, digits and _$/:.- are written bare.
std::string FormatPropertyList(const VSettingsValue& value);
std::string FormatPropertyList(const VSettings& dictionary);

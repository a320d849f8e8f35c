#pragma once
// RFC 2047 encoded words in header field values ("=?utf-8?q?caf=C3=A9?="): decoded to UTF-8
// for the Sieve tests, which compare what people read, not what was sent. Pure; any thread.

#include <string>
#include <string_view>

// `value` with every well-formed encoded word decoded: B and Q encodings; UTF-8 and US-ASCII
// kept as they are, ISO-8859-1 (and Windows-1252 read as ISO-8859-1) converted to UTF-8; words
// in other charsets, and malformed words, stay as written. Blanks between two adjacent
// encoded words are dropped (RFC 2047 section 6.2).
std::string DecodeEncodedWords(std::string_view value);

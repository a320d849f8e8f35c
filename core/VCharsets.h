#pragma once
// Conversions between character sets, through ICU's converters: the charsets of RFC 2047
// encoded words into UTF-8, and the modified UTF-7 of IMAP mailbox names (RFC 3501 5.1.3)
// to and from UTF-8. Pure functions, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

// Charset names longer than this are never looked up.
inline constexpr std::size_t kCharsetNameMax = 64;

// `bytes` in `charset` as UTF-8; bytes the charset does not define become U+FFFD. nullopt
// for a charset ICU does not know.
std::optional<std::string> ConvertToUTF8(std::string_view charset, std::string_view bytes);
// A mailbox name in modified UTF-7 as UTF-8; nullopt when it is not valid modified UTF-7
// (8-bit bytes, an unended or badly padded "&" sequence, a needless one for plain ASCII).
std::optional<std::string> MailboxNameFromModifiedUTF7(std::string_view name);
// A UTF-8 mailbox name in modified UTF-7; nullopt when it is not valid UTF-8.
std::optional<std::string> MailboxNameToModifiedUTF7(std::string_view name);

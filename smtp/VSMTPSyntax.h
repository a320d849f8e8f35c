#pragma once
// Checks of what an SMTP client names in its commands: the HELO/EHLO host, and the xtext
// values of the DSN parameters ENVID and ORCPT (RFC 3461). Pure functions, so any thread may
// call them and each can be tested alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Longest HELO name taken: the longest name DNS can carry.
inline constexpr std::size_t kHelloNameMax = 255;
// RFC 3461 limits: ENVID at most 100 characters, ORCPT at most 500.
inline constexpr std::size_t kEnvelopeIDMax = 100;
inline constexpr std::size_t kOriginalRecipientMax = 500;

// A host name (letters, digits, '-' and '.', no empty label, one trailing dot allowed) or an
// address literal ("[192.0.2.1]" or "[IPv6:...]", read by RFC 5321's grammar), at most
// kHelloNameMax characters.
bool IsHelloName(std::string_view name);

// The reply to a MAIL or RCPT address whose domain is an IPv6 address literal ("[IPv6:...]",
// the tag in any letter case) holding no address by RFC 5321's grammar.
inline constexpr char tBadIPv6Literal[] = "bad IPv6 address literal";
bool IsBadIPv6Literal(std::string_view domain);

// Whether `text` is non-empty xtext: characters '!' to '~' except '+' and '=', and '+'
// followed by two hexadecimal digits.
bool IsXText(std::string_view text);

// The ORCPT value "addr-type;xtext" decoded to "addr-type;address". nullopt when the address
// type is missing or not an atom, the xtext is malformed, or the decoded address holds
// anything but printable US-ASCII (which a delivery report could not carry).
std::optional<std::string> DecodeOriginalRecipient(std::string_view value);

// The other way: "addr-type;address" with the address written as xtext, as ORCPT is passed on.
std::string EncodeOriginalRecipient(std::string_view value);

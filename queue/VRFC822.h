#pragma once
// Pure helpers for Internet mail syntax: the envelope address parser and composer, the reader
// of header addresses, header-key matching, the date writers and readers (RFC 822, mailbox
// separator and IMAP forms), the "Date:" and "Message-ID:" header generators, and the Base64
// and quoted-printable decoders.
// No function keeps state, touches files or takes a lock: any thread may call any of them.
// Positions are offsets into the text given; texts may hold any bytes (a zero byte is
// simply a control byte, not the end).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

// The one text every refused address reports; shown to users in replies and reports.
inline constexpr std::string_view tIncorrectEmailAddress = "incorrect E-mail address";

// Addresses (VRFC822_Address.cpp, VRFC822_Compose.cpp)

// Reads one envelope address (or one a routing rule names) from `text` into its local part
// and domain; header fields are read with ReadAddressList instead. Every host named in the
// address except the one to send to is folded into the local part with '%' separators
// ("h1!user@h2" gives "user%h1" and "h2"); `domain` is empty when the address names none.
// The phrase or trailing comment goes to `comment` when given (blanks at its end removed,
// cut at kAddressStringMax). With `withComments`, a trailing comment is read and only a
// comma or the end of the text may follow the address.
// Returns the offset where parsing stopped: after '>' in the angle form without comments,
// otherwise at the comma, the end, or the first lexeme that does not belong to the address.
// On a syntax error, or when the local part or domain would exceed kAddressStringMax
// characters, returns tIncorrectEmailAddress and sets `errorPosition` (when given) to the
// offset where the fault was found; the outputs must then not be used.
VResult<std::size_t> ParseEmailAddress(std::string_view text, std::string& localPart,
                                       std::string& domain, std::string* comment = nullptr,
                                       std::size_t* errorPosition = nullptr,
                                       bool withComments = false);

// Writes ['<'] localPart ['@' domain, when the domain is not empty] ['>'] into `address`.
// Refuses (tIncorrectEmailAddress, `address` cleared) an address longer than
// kAddressStringMax characters instead of cutting it into a different address.
VStatus ComposeParsedAddress(std::string& address, bool withAngles, std::string_view domain,
                             std::string_view localPart);

// Removes every double quote in place; inside quotes a backslash and the character after it
// become that character.
void RemoveQuotes(std::string& text);

// Header addresses (VRFC822_HeaderAddresses.cpp)
//
// The addresses of a header field as mail readers show them (RFC 5322 3.4, the obsolete forms
// of 4.4, UTF-8 as RFC 6532 allows). ParseEmailAddress reads envelope addresses for routing
// and folds relays into the local part; this reader folds nothing: a source route
// ("<@relay:user@domain>") is dropped as RFC 5322 4.4 says, and '!' and '%' are characters of
// a local part like any other. DMARC, the checks of a logged-in sender, DKIM signing and
// IMAP's ENVELOPE all read From with it, so what one of them judged is what the others show.

// One entry of an address list: a mailbox, or the start or end of a group.
struct VListedAddress {
  enum class Kind { kMailbox, kGroupStart, kGroupEnd };
  Kind kind = Kind::kMailbox;
  // The display name (quotes removed, the blanks between words made one, cut at
  // kDisplayNameMax), or for an address without one the text of the comments around it; the
  // name of a group.
  std::string name;
  // As written, a quoted local part with its quotes; blanks and comments between words gone.
  std::string localPart;
  // As written, a domain literal with its brackets; empty when the mailbox names none.
  std::string domain;
};

inline constexpr std::size_t kDisplayNameMax = 998;  // characters of a header line

struct VHeaderAddressList {
  std::vector<VListedAddress> entries;
  // False when reading stopped at something that is not an address list: `entries` then
  // holds what came before it (a group left open is closed).
  bool complete = true;
};

// The addresses of one header value (folded or not, without the field's name). Empty list
// elements (", ,a@b,") are skipped as RFC 5322 4.4 allows, and a group the value ends inside
// is closed. A local part or domain longer than kAddressStringMax makes the value incomplete
// rather than being cut into another address.
VHeaderAddressList ReadAddressList(std::string_view value);

// The addresses of every field named `name` of a header block (CR LF or LF line ends, up to
// the empty line), one list after the other; complete only when every field was.
struct VHeaderAddresses {
  std::size_t fields = 0;
  VHeaderAddressList list;
};
VHeaderAddresses ReadHeaderAddresses(std::string_view headerBlock, std::string_view name);

// Header keys (VRFC822_Headers.cpp)

// True when `line` starts with `key` (letter case ignored) followed by any blanks or tabs and
// a colon; `line` then starts after the colon and the blanks and tabs after it. False leaves
// `line` unchanged, so "Received-By:" does not match "Received".
bool CheckRFCKey(std::string_view& line, std::string_view key);
// True when `line` is a header line with that key; `line` is not changed.
bool HasRFCKey(std::string_view line, std::string_view key);

inline constexpr std::string_view tRFCReturnReceipt = "Return-Receipt-To";
inline constexpr std::string_view tRFCReceived = "Received";
inline constexpr std::string_view tRFCSender = "Sender";
inline constexpr std::string_view tRFCFrom = "From";
inline constexpr std::string_view tRFCErrorsTo = "Errors-To";
inline constexpr std::string_view tRFCReplyTo = "Reply-To";
inline constexpr std::string_view tRFCSubject = "Subject";
inline constexpr std::string_view tRFCMessageID = "Message-Id";
inline constexpr std::string_view tRFCDate = "Date";
inline constexpr std::string_view tRFCPrecedence = "Precedence";
inline constexpr std::string_view tRFCInReplyTo = "In-Reply-To";
inline constexpr std::string_view tRFCTo = "To";
inline constexpr std::string_view tRFCCc = "Cc";
inline constexpr std::string_view tRFCBcc = "Bcc";
inline constexpr std::string_view tRFCContentType = "Content-Type";
inline constexpr std::string_view tRFCContentTransferEncoding = "Content-Transfer-Encoding";
inline constexpr std::string_view tRFCResentFrom = "Resent-From";
inline constexpr std::string_view tRFCResentSender = "Resent-Sender";

// Dates (VRFC822_Dates.cpp)
//
// Times are GMT seconds since 1970. `shift` is the local offset east of GMT in seconds
// (callers pass localTimeDelta); writers append to `buffer` and never fail. Readers return
// GMT seconds, or 0 for any malformed or out-of-range text (years 1970 to 2069; a two-digit
// year below 50 is 20xx, any other 19xx).

inline constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
inline constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Thu, 05 Mar 1998 14:07:09 +0300" for gmtSeconds + shift, with `shift` as the zone.
void PutRFCDateInBuffer(std::uint32_t gmtSeconds, std::int32_t shift, std::string& buffer);
// "+0300" / "-0130": sign, two-digit hours, two-digit minutes of |seconds|.
void PutTimeZoneInBuffer(std::int32_t seconds, std::string& buffer);
// "Thu Mar 05 14:07:09 1998", no shift (the mailbox separator line).
void PutUUCPDateInBuffer(std::uint32_t seconds, std::string& buffer);
// "\"05-Mar-1998 14:07:09 +0300\"" for gmtSeconds + shift, with `shift` as the zone.
void PutIMAPDateInBuffer(std::uint32_t gmtSeconds, std::int32_t shift, std::string& buffer);
// "HH:MM:SS" when gmtSeconds is within 86400 seconds of `now` either way, else "DD-Mmm-YY";
// both for the time plus the shift.
void PutShortDateTimeInBuffer(std::uint32_t gmtSeconds, std::int32_t shift, std::uint32_t now,
                              std::string& buffer);

// "[Thu,] 5 Mar 1998 14:07:09 +0300" (or a zone name such as EDT); a missing zone is GMT.
std::uint32_t ReadRFCDateFromBuffer(std::string_view text);
// The same, also giving the zone the text was written in, in minutes east of GMT.
std::uint32_t ReadRFCDateAndZone(std::string_view text, std::int32_t& zoneMinutes);
// "[Thu] Mar 5 14:07:09 1998", no zone.
std::uint32_t ReadUUCPDateFromBuffer(std::string_view text);
// "5-Mar-1998 [14:07:09 [+0300]]" (the month may also be a number 1 to 12).
std::uint32_t ReadIMAPDateFromBuffer(std::string_view text);

// "Date: " + the RFC date of gmtSeconds with `shift` + CR LF.
std::string ComposeDateHeader(std::uint32_t gmtSeconds, std::int32_t shift);
// "Message-ID: <auto-" + `number` as exactly 12 zero-padded digits + "@" + domain + ">" CR LF.
std::string ComposeMessageIDHeader(std::uint64_t number, std::string_view domain);

// Index of the first entry equal to the first three characters of `text` (case ignored), or
// table.size() when none matches.
std::size_t InKeys(std::string_view text, std::span<const std::string_view> table);

// Decoders (VRFC822_Decoders.cpp)

// Decodes one line of Base64 (line breaks are not skipped) and appends the bytes to
// `output`; stops at the first group that is not made of alphabet characters (padding "="
// ends the data). Returns the number of bytes appended.
std::size_t DecodeBase64(std::string_view text, std::string& output);
// Decodes quoted-printable text and appends it to `output`: "=" + two hex digits gives the
// byte, "=" CR LF or "=" LF is a soft line break, any other "=" is copied as it is.
// Returns the number of bytes appended.
std::size_t DecodeQuotedPrintable(std::string_view text, std::string& output);
// A header value with its RFC 2047 encoded words ("=?charset?Q?...?=", "=?charset?B?...?=")
// decoded into UTF-8, and the blanks between two adjacent encoded words dropped; line ends
// of a folded value go. A word that does not decode (unknown charset, bad syntax) stays as
// written; the rest of the value is copied byte for byte.
std::string DecodeHeaderWords(std::string_view value);

#pragma once
// The envelope lines at the start of every queue file: one line per return path ('P') and
// recipient ('R'), plus the option ('O') and envelope-ID ('I') lines. Pure functions: no
// files, no locks, no clock (the caller passes the time), so any thread may call them and
// each can be tested alone.
//
// Address line layout (byte offsets), ended by CR LF after the address:
//   0 marker  1 ' '  2 status letter  3 ' '  4..22 "DD-MM-YYYY hh:mm:ss" (GMT)  23 ' '
//   24..27 attempts "0000"  28 ' '  29..32 "____"  33 ' '  34..37 flags "DFYR"/'_'
//   38 ' '  39.. the address text (1 to 254 bytes)
// The first 33 bytes can be rewritten in place without moving any other byte of the file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Address statuses shared by every delivering module and the dequeuer; in the envelope the
// status is the letter at that index of addressStatusLetters.
enum class VAddressStatus : std::uint8_t {
  kWaiting = 0,  // still to be handled; also "given back unfinished" by a module
  kDelivered = 1,
  kRelayed = 2,
  kInactive = 3,  // not a delivery target: the return path line
  kFailed = 4,
};
inline constexpr VAddressStatus kGivenBack = VAddressStatus::kWaiting;

inline constexpr std::string_view addressStatusLetters = "WDTIE";

// The four notification requests of one recipient (SMTP NOTIFY), one byte each.
struct addressOptions {
  bool receiptOnDelivery = false;  // 'D'
  bool receiptOnFailure = false;   // 'F'
  bool receiptOnDelay = false;     // 'Y'
  bool receiptOnRelay = false;     // 'R'
  bool operator==(const addressOptions&) const = default;
};

// Offset of the address text in an address line.
inline constexpr std::size_t kTextHeaderAddressBodyOffset = 39;
inline constexpr std::size_t TextHeaderAddressBodyOffset() {
  return kTextHeaderAddressBodyOffset;
}
// Bytes FormTextAddressHeader writes, and the prefix FormUpdatedEnvelope rewrites in place.
inline constexpr std::size_t kTextAddressHeaderLength = 34;
inline constexpr std::size_t kUpdatedEnvelopeLength = 33;
// Longest address text a line may carry; a longer one is refused, never cut.
inline constexpr std::size_t kEnvelopeAddressMax = 254;
// Fixed bytes of a line around the address: 39 before it and CR LF after it.
inline constexpr std::size_t kEnvelopeLineOverhead = kTextHeaderAddressBodyOffset + 2;

// Writes "DD-MM-YYYY hh:mm:ss" (19 bytes, GMT) for `gmtSeconds` at `out`.
void SetTimeStamp(char* out, std::uint32_t gmtSeconds);
// Writes `attempts` as four digits at `out` (higher digits are dropped).
void SetAttempts(char* out, std::uint32_t attempts);
// Writes the 34 fixed bytes before the flags: marker, blank, status letter (a status above
// 4 gives 'W'), blank, time stamp, blank, "0000", blank, "____", blank. Returns 34, or 0 when
// `buffer` is smaller.
std::size_t FormTextAddressHeader(std::span<char> buffer, char marker, int status,
                                  std::uint32_t gmtSeconds);

// Whether `address` can be stored in an address line: 1 to 254 bytes and no CR, LF or NUL
// (any of those would end the line early and make the whole file unreadable).
bool IsStorableEnvelopeAddress(std::string_view address);

// Writes a complete address line, CR LF included, stamped with `gmtSeconds` and zero
// attempts. Returns its length (address length + 41), or 0 when the buffer is too small or
// the address is not storable.
std::size_t FormTextEnvelope(std::span<char> buffer, char marker, int status,
                             std::string_view address, addressOptions flags,
                             std::uint32_t gmtSeconds);
// The same line as a text; nullopt when the address is not storable.
std::optional<std::string> FormTextEnvelope(char marker, int status, std::string_view address,
                                            addressOptions flags, std::uint32_t gmtSeconds);

// The 33 bytes to write over the start of an 'R' line when its status changes: marker 'R'
// through the four underscores. The blank before the flags, the flags and the address are not
// touched. Returns 33, or 0 when `buffer` cannot hold 34 bytes.
std::size_t FormUpdatedEnvelope(std::span<char> buffer, int status, std::uint32_t gmtSeconds);

// Reads a decimal number made of digits only (at least one, at most 9); nullopt otherwise.
std::optional<std::uint32_t> ReadNumberFromText(std::string_view digits);
// Reads a 19-byte time stamp as GMT. The six numbers must be all digits and make a valid
// date in 1970..2069; the separators are not checked.
std::optional<std::uint32_t> ReadDateFromText(std::string_view stamp);

// One address line, read back.
struct VEnvelopeLine {
  char marker = 0;
  std::uint32_t time = 0;  // GMT seconds
  VAddressStatus status = VAddressStatus::kWaiting;
  std::uint32_t attempts = 0;
  std::string address;
  addressOptions flags;
};

// Reads an address line given without its CR LF. nullopt when the line is 39 bytes or
// shorter, a fixed blank is something else, the status letter is not one of "WDTIE", the time
// stamp or the attempts are malformed, or the address is longer than 254 bytes. The marker is
// not checked here.
std::optional<VEnvelopeLine> ReadTextEnvelope(std::string_view line);

// Options of the 'O' line.
struct VEnvelopeOptions {
  bool onFaultReturnEntireMessage = false;  // 'F' sets, 'H' clears
  bool isTrusted = false;                   // 'T'
};
// Applies the option letters in order; unknown letters are ignored.
void ReadOptionLetters(std::string_view letters, VEnvelopeOptions& options);
// "O " + ('F' or 'H', when the return choice is given) [+ 'T'] + CR LF. The SMTP server
// always gives the choice; generated reports give none.
std::string FormOptionsLine(std::optional<bool> returnEntireMessage, bool trusted);

// The original recipient a client named with ORCPT ("rfc822;user@example"), for the 'R' line
// just before it; delivery reports show it as "Original-Recipient:". The SMTP server writes
// it decoded from xtext, printable US-ASCII only.
inline constexpr char kOriginalRecipientMarker = 'Q';
// "Q " + the text + CR LF; nullopt when the text is empty or holds a control character.
std::optional<std::string> FormOriginalRecipientLine(std::string_view original);

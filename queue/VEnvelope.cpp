/*
 * Builds and parses the fixed-column text lines of a queue file: address lines, options lines and
 * original-recipient lines. An address line holds the marker, a status letter, a day-month-year
 * time stamp, a four-digit attempt count, four reserved underscores and four receipt flags, each
 * followed by a blank, then the address and CRLF. FormUpdatedEnvelope rewrites only the leading
 * columns of an existing line in place. ReadTextEnvelope reverses FormTextEnvelope and rejects a
 * line when a fixed blank, digit field or status letter is off.
 */
#include "queue/VEnvelope.h"

#include <algorithm>
#include <cstring>

#include "core/VUtilities_Time.h"

namespace {

// Offsets inside an address line.
constexpr std::size_t kStatusOffset = 2;
// The stamp "DD-MM-YYYY HH:MM:SS" fills 19 columns from 4 to 22; attempts use 24 to 27 and the
// reserved underscores 29 to 32.
constexpr std::size_t kStampOffset = 4;
constexpr std::size_t kStampLength = 19;
constexpr std::size_t kAttemptsOffset = 24;
constexpr std::size_t kAttemptsLength = 4;
constexpr std::size_t kReservedOffset = 29;
constexpr std::size_t kFlagsOffset = 34;
// Every position that must hold a blank for a line to be read.
constexpr std::size_t kBlankOffsets[] = {1, 3, 23, 28, 33, 38};

// Writes `value` as exactly `width` digits, keeping its low digits.
void PutDigits(char* out, std::uint32_t value, std::size_t width) {
  // Fills from the right and drops what does not fit: 12345 at width 4 gives "2345", and 7 at
  // width 2 gives "07".
  for (std::size_t i = width; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

char StatusLetter(int status) {
  // A status with no letter is written as the first letter rather than read past the table.
  if (status < 0 || static_cast<std::size_t>(status) >= addressStatusLetters.size()) {
    return addressStatusLetters[0];
  }
  return addressStatusLetters[static_cast<std::size_t>(status)];
}

}  // namespace

void SetTimeStamp(char* out, std::uint32_t gmtSeconds) {
  dateTimeRecord rec;
  // The record counts day and month from 0, hence the +1; the 19 bytes get no terminator.
  DateToRec(gmtSeconds, rec);
  PutDigits(out, static_cast<std::uint32_t>(rec.day + 1), 2);
  out[2] = '-';
  PutDigits(out + 3, static_cast<std::uint32_t>(rec.month + 1), 2);
  out[5] = '-';
  PutDigits(out + 6, static_cast<std::uint32_t>(rec.year), 4);
  out[10] = ' ';
  PutDigits(out + 11, static_cast<std::uint32_t>(rec.hour), 2);
  out[13] = ':';
  PutDigits(out + 14, static_cast<std::uint32_t>(rec.minute), 2);
  out[16] = ':';
  PutDigits(out + 17, static_cast<std::uint32_t>(rec.second), 2);
}

void SetAttempts(char* out, std::uint32_t attempts) {
  PutDigits(out, attempts, kAttemptsLength);
}

std::size_t FormTextAddressHeader(std::span<char> buffer, char marker, int status,
                                  std::uint32_t gmtSeconds) {
  // A buffer too short for the whole header gets nothing written and 0 back.
  if (buffer.size() < kTextAddressHeaderLength) {
    return 0;
  }
  char* out = buffer.data();
  out[0] = marker;
  out[1] = ' ';
  out[kStatusOffset] = StatusLetter(status);
  out[3] = ' ';
  SetTimeStamp(out + kStampOffset, gmtSeconds);
  out[23] = ' ';
  // The attempt count is written as 0 and the reserved field as underscores; FormUpdatedEnvelope
  // comes through here too, so an update rewrites both.
  SetAttempts(out + kAttemptsOffset, 0);
  out[28] = ' ';
  std::memset(out + kReservedOffset, '_', 4);
  out[33] = ' ';
  return kTextAddressHeaderLength;
}

bool IsStorableEnvelopeAddress(std::string_view address) {
  if (address.empty() || address.size() > kEnvelopeAddressMax) {
    return false;
  }
  // CR or LF would split the line in the file; the explicit length 3 is what puts NUL into the
  // set.
  return address.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::size_t FormTextEnvelope(std::span<char> buffer, char marker, int status,
                             std::string_view address, addressOptions flags,
                             std::uint32_t gmtSeconds) {
  if (!IsStorableEnvelopeAddress(address)) {
    return 0;
  }
  // The line is the address length plus a fixed overhead, and its last two bytes become CRLF.
  const std::size_t length = address.size() + kEnvelopeLineOverhead;
  if (buffer.size() < length) {
    return 0;
  }
  char* out = buffer.data();
  FormTextAddressHeader(buffer, marker, status, gmtSeconds);
  out[kFlagsOffset] = flags.receiptOnDelivery ? 'D' : '_';
  out[kFlagsOffset + 1] = flags.receiptOnFailure ? 'F' : '_';
  out[kFlagsOffset + 2] = flags.receiptOnDelay ? 'Y' : '_';
  out[kFlagsOffset + 3] = flags.receiptOnRelay ? 'R' : '_';
  out[38] = ' ';
  std::memcpy(out + kTextHeaderAddressBodyOffset, address.data(), address.size());
  out[length - 2] = '\r';
  out[length - 1] = '\n';
  return length;
}

std::optional<std::string> FormTextEnvelope(char marker, int status, std::string_view address,
                                            addressOptions flags, std::uint32_t gmtSeconds) {
  // Sized exactly for the line, so nullopt can only mean the address was refused.
  std::string line(address.size() + kEnvelopeLineOverhead, '\0');
  const std::size_t length = FormTextEnvelope(line, marker, status, address, flags, gmtSeconds);
  if (length == 0) {
    return std::nullopt;
  }
  return line;
}

std::size_t FormUpdatedEnvelope(std::span<char> buffer, int status, std::uint32_t gmtSeconds) {
  // The header writer fills 34 bytes; only the first 33 go to the file so that the blank
  // before the flags (and everything after it) stays as it is.
  if (FormTextAddressHeader(buffer, 'R', status, gmtSeconds) == 0) {
    return 0;
  }
  return kUpdatedEnvelopeLength;
}

std::optional<std::uint32_t> ReadNumberFromText(std::string_view digits) {
  // At most nine digits keep the value within 32 bits: 999999999 fits, while ten digits could
  // overflow.
  if (digits.empty() || digits.size() > 9) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::optional<std::uint32_t> ReadDateFromText(std::string_view stamp) {
  if (stamp.size() < kStampLength) {
    return std::nullopt;
  }
  struct Field {
    std::size_t offset;
    std::size_t width;
  };
  // day, month, year, hour, minute, second
  constexpr Field kFields[] = {{0, 2}, {3, 2}, {6, 4}, {11, 2}, {14, 2}, {17, 2}};
  std::uint32_t values[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    // Only the digit fields are read; the separators between them are not looked at.
    const auto value = ReadNumberFromText(stamp.substr(kFields[i].offset, kFields[i].width));
    if (!value) {
      return std::nullopt;
    }
    values[i] = *value;
  }
  // Day and month are written counted from 1; a 0 in either is not a date.
  if (values[0] == 0 || values[1] == 0) {
    return std::nullopt;
  }
  dateTimeRecord rec;
  rec.day = static_cast<std::int16_t>(values[0] - 1);
  rec.month = static_cast<std::int16_t>(values[1] - 1);
  rec.year = static_cast<std::int16_t>(values[2]);
  rec.hour = static_cast<std::int16_t>(values[3]);
  rec.minute = static_cast<std::int16_t>(values[4]);
  rec.second = static_cast<std::int16_t>(values[5]);
  std::uint32_t gmtSeconds = 0;
  if (!RecToDate(rec, gmtSeconds)) {
    return std::nullopt;
  }
  return gmtSeconds;
}

std::optional<VEnvelopeLine> ReadTextEnvelope(std::string_view line) {
  // A line needs at least one byte past the fixed columns for the address.
  if (line.size() <= kTextHeaderAddressBodyOffset) {
    return std::nullopt;
  }
  for (std::size_t offset : kBlankOffsets) {
    if (line[offset] != ' ') {
      return std::nullopt;
    }
  }
  VEnvelopeLine result;
  result.marker = line[0];
  // The status is the letter's position in addressStatusLetters, the reverse of StatusLetter.
  const std::size_t statusIndex = addressStatusLetters.find(line[kStatusOffset]);
  if (statusIndex == std::string_view::npos) {
    return std::nullopt;
  }
  result.status = static_cast<VAddressStatus>(statusIndex);
  // Any character other than '_' counts as a set flag, not only the letter the writer uses.
  result.flags.receiptOnDelivery = line[kFlagsOffset] != '_';
  result.flags.receiptOnFailure = line[kFlagsOffset + 1] != '_';
  result.flags.receiptOnDelay = line[kFlagsOffset + 2] != '_';
  result.flags.receiptOnRelay = line[kFlagsOffset + 3] != '_';
  const auto time = ReadDateFromText(line.substr(kStampOffset, kStampLength));
  const auto attempts = ReadNumberFromText(line.substr(kAttemptsOffset, kAttemptsLength));
  if (!time || !attempts) {
    return std::nullopt;
  }
  result.time = *time;
  result.attempts = *attempts;
  // Everything to the end of `line` is the address, so a line end left in the view becomes part of
  // it.
  const std::string_view address = line.substr(kTextHeaderAddressBodyOffset);
  if (address.size() > kEnvelopeAddressMax) {
    return std::nullopt;
  }
  result.address = std::string(address);
  return result;
}

// Letters not present leave the caller's values as they are; a later H or F overrides an earlier
// one, and T can only set trust.
void ReadOptionLetters(std::string_view letters, VEnvelopeOptions& options) {
  for (char letter : letters) {
    switch (letter) {
      case 'H':
        options.onFaultReturnEntireMessage = false;
        break;
      case 'F':
        options.onFaultReturnEntireMessage = true;
        break;
      case 'T':
        options.isTrusted = true;
        break;
      default:
        break;  // unknown letters are left for newer writers
    }
  }
}

// With no return choice and no trust the line is just "O " and CRLF; (true, true) gives "O FT" and
// CRLF.
std::string FormOptionsLine(std::optional<bool> returnEntireMessage, bool trusted) {
  std::string line = "O ";
  if (returnEntireMessage) {
    line += *returnEntireMessage ? 'F' : 'H';
  }
  if (trusted) {
    line += 'T';
  }
  line += "\r\n";
  return line;
}

std::optional<std::string> FormOriginalRecipientLine(std::string_view original) {
  if (original.empty()) {
    return std::nullopt;
  }
  for (const char c : original) {
    // Control characters and DEL are refused so the value cannot break the line; bytes from 0x80
    // up pass the unsigned compare.
    if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') {
      return std::nullopt;
    }
  }
  std::string line{kOriginalRecipientMarker, ' '};
  line.append(original);
  line.append("\r\n");
  return line;
}

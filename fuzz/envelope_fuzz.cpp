// Envelope line reader: any bytes give a line or nothing; a line read back and written
// again reads as the same line (with the attempts reset), and the time-stamp and number
// readers agree with their writers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/VFuzzCheck.h"
#include "queue/VEnvelope.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

void CheckLine(std::string_view line) {
  const std::optional<VEnvelopeLine> read = ReadTextEnvelope(line);
  if (!read) {
    return;
  }
  FuzzCheck(line.size() > kTextHeaderAddressBodyOffset, "a short line was read", line);
  FuzzCheck(!read->address.empty() && read->address.size() <= kEnvelopeAddressMax,
            "address length out of range", line);
  FuzzCheck(addressStatusLetters[static_cast<std::size_t>(read->status)] == line[2],
            "status read from another letter", line);
  if (!IsStorableEnvelopeAddress(read->address)) {
    return;
  }
  const std::optional<std::string> written = FormTextEnvelope(
      read->marker, static_cast<int>(read->status), read->address, read->flags, read->time);
  FuzzCheck(written.has_value(), "a storable address was refused", line);
  FuzzCheck(written->ends_with("\r\n"), "written line lacks CR LF", *written);
  std::string_view body(*written);
  body.remove_suffix(2);
  const std::optional<VEnvelopeLine> again = ReadTextEnvelope(body);
  FuzzCheck(again.has_value(), "written line does not read back", *written);
  FuzzCheck(again->marker == read->marker && again->status == read->status &&
                again->time == read->time && again->attempts == 0 &&
                again->address == read->address && again->flags == read->flags,
            "written line reads back differently", *written);

  // Rewriting the status in place keeps the rest of the line readable.
  std::string updated = *written;
  const std::size_t rewritten =
      FormUpdatedEnvelope(std::span<char>(updated.data(), updated.size()),
                          static_cast<int>(VAddressStatus::kFailed), read->time);
  FuzzCheck(rewritten == kUpdatedEnvelopeLength, "in-place update refused", *written);
  const std::optional<VEnvelopeLine> failed =
      ReadTextEnvelope(std::string_view(updated).substr(0, updated.size() - 2));
  FuzzCheck(failed.has_value() && failed->status == VAddressStatus::kFailed &&
                failed->address == read->address && failed->flags == read->flags,
            "updated line reads back differently", updated);
}

void CheckTimeStamp(std::string_view stamp) {
  const std::optional<std::uint32_t> seconds = ReadDateFromText(stamp);
  if (!seconds) {
    return;
  }
  std::array<char, 19> written{};
  SetTimeStamp(written.data(), *seconds);
  const std::string_view text(written.data(), written.size());
  FuzzCheck(ReadDateFromText(text) == seconds, "written time stamp reads back differently", text);
  // The separators are not checked, but every digit must be the one written.
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (IsDigit(written[i])) {
      FuzzCheck(stamp[i] == written[i], "time stamp read with other digits", stamp);
    }
  }
}

void CheckNumber(std::string_view digits) {
  const std::optional<std::uint32_t> number = ReadNumberFromText(digits);
  if (!number) {
    return;
  }
  FuzzCheck(!digits.empty() && digits.size() <= 9, "number of a wrong length read", digits);
  FuzzCheck(std::to_string(*number).size() <= digits.size(), "number larger than its digits",
            digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  CheckLine(text);
  if (text.size() >= 23) {
    CheckTimeStamp(text.substr(4, 19));
  }
  CheckNumber(text.substr(0, std::min<std::size_t>(text.size(), 12)));
  VEnvelopeOptions options;
  ReadOptionLetters(text, options);
  return 0;
}

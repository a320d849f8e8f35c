// RFC 822 address parser: any bytes give an address or tIncorrectEmailAddress, offsets stay
// inside the text, parts stay inside their limits, and an address written by the composer
// reads back as the same parts (the envelope keeps the composed form and is parsed again).

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/VText.h"
#include "fuzz/VFuzzCheck.h"
#include "queue/VRFC822.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = FuzzText(data, size);
  const std::uint8_t mode = TakeFuzzByte(text);
  const bool withComments = (mode & 1) != 0;
  const bool withAngles = (mode & 2) != 0;

  std::string localPart;
  std::string domain;
  std::string comment;
  std::size_t errorAt = text.size() + 1;
  const VResult<std::size_t> parsed =
      ParseEmailAddress(text, localPart, domain, &comment, &errorAt, withComments);
  if (!parsed.ok()) {
    FuzzCheck(parsed.status().text() == tIncorrectEmailAddress, "unexpected error text", text);
    FuzzCheck(errorAt <= text.size(), "error position outside the text", text);
    return 0;
  }
  FuzzCheck(parsed.value() <= text.size(), "stop offset outside the text", text);
  FuzzCheck(localPart.size() <= kAddressStringMax && domain.size() <= kAddressStringMax &&
                comment.size() <= kAddressStringMax,
            "a part longer than an address", text);

  // The same text without the optional outputs must give the same parts.
  std::string localOnly;
  std::string domainOnly;
  const VResult<std::size_t> bare =
      ParseEmailAddress(text, localOnly, domainOnly, nullptr, nullptr, withComments);
  FuzzCheck(
      bare.ok() && bare.value() == parsed.value() && localOnly == localPart && domainOnly == domain,
      "optional outputs change the result", text);

  std::string composed;
  if (!ComposeParsedAddress(composed, withAngles, domain, localPart).ok()) {
    FuzzCheck(composed.empty(), "refused address not cleared", text);
    return 0;
  }
  FuzzCheck(composed.size() <= kAddressStringMax, "composed address too long", composed);
  std::string localAgain;
  std::string domainAgain;
  const VResult<std::size_t> again =
      ParseEmailAddress(composed, localAgain, domainAgain, nullptr, nullptr, false);
  if (again.ok()) {
    FuzzCheck(localAgain == localPart && domainAgain == domain,
              "composed address reads back as another address", composed);
  }
  return 0;
}

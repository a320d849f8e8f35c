// Property-list reader: any bytes give a value or an error, never a crash; a value written
// by the formatter reads back as the same value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/VPropertyList.h"
#include "fuzz/VFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  VResult<VSettingsValue> parsed = ParsePropertyList(text);
  if (!parsed.ok()) {
    FuzzCheck(!parsed.status().text().empty(), "an error without a text", text);
    return 0;
  }
  const std::string formatted = FormatPropertyList(parsed.value());
  VResult<VSettingsValue> again = ParsePropertyList(formatted);
  FuzzCheck(again.ok(), "formatted text does not read back", formatted);
  FuzzCheck(again.value() == parsed.value(), "formatted text reads back differently", formatted);
  FuzzCheck(FormatPropertyList(again.value()) == formatted, "formatting is not stable", formatted);
  return 0;
}

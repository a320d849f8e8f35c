// A listener's controls on a settings page: the channel limit and, when the port is a setting,
// the port.

#include "net/VListener.h"

#include <array>
#include <cstdint>

#include "core/VWebStream.h"
#include "web/VSettingsForm.h"
#include "web/VWebForms.h"

namespace {

// Choices of the channel-limit menu, each a value and its label; 0 is among them.
constexpr std::array<VFormChoice, 8> kChannelChoices = {{{0, "0"},
                                                         {5, "5"},
                                                         {10, "10"},
                                                         {25, "25"},
                                                         {50, "50"},
                                                         {100, "100"},
                                                         {250, "250"},
                                                         {500, "500"}}};
// Width and maximum length of the port field; five characters hold 65535.
constexpr int kPortFieldSize = 5;

}  // namespace

// Reads the submitted limit and, where the listener allows it, the port, applies both together,
// then draws the controls from the listener's values after any change. Returns false when a
// submitted field is out of range, in which case nothing is applied.
bool VListener::webSettings(bool hasParameters, VWebStream& stream, VTemplate& page,
                            std::string_view portKey, char portLetter, std::string_view limitKey,
                            char limitLetter) {
  bool accepted = true;
  if (hasParameters) {
    // Starting from the current values means a field missing from the request keeps its value.
    std::int32_t limit = maxStreams();
    std::int32_t port = portNumber();
    // A field is checked only when getParameterText finds it; a limit outside 0 to
    // kMaxChannelLimit refuses the whole submission.
    if (stream.getParameterText(0, limitKey, 0) &&
        !stream.getNumericParameter(limitKey, limit, 0, kMaxChannelLimit)) {
      accepted = false;
    }
    // The port is read only for a changeable port with a key given, and must lie in 1 to 65535.
    if (changablePort_ && !portKey.empty() && stream.getParameterText(0, portKey, 0) &&
        !stream.getNumericParameter(portKey, port, 1, 65535)) {
      accepted = false;
    }
    // One call applies port and limit, keeping the current address; its result is ignored here.
    if (accepted) {
      (void)applyNewSettings(static_cast<std::uint16_t>(port), static_cast<std::uint16_t>(limit),
                             address());
    }
  }
  // A limit between the listed ones (set in the file) stays selectable as it is.
  const VTemplate menu = FormHTMLChoiceMenu(limitKey, kChannelChoices, maxStreams());
  page.substituteData(&menu, limitLetter);
  // The same condition as for reading, so a fixed-port listener never shows a port field.
  if (changablePort_ && !portKey.empty()) {
    const VTemplate field = FormHTMLStringField(portKey, std::to_string(portNumber()), false,
                                                kPortFieldSize, kPortFieldSize);
    page.substituteData(&field, portLetter);
  }
  return accepted;
}

bool VListener::webSettings(bool hasParameters, VWebStream& stream, VTemplate& page,
                            std::string_view limitKey, char limitLetter) {
  // An empty port key and letter 0, so no port field is read or drawn.
  return webSettings(hasParameters, stream, page, {}, 0, limitKey, limitLetter);
}

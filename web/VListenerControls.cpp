// A listener's controls on a settings page: the channel limit and, when the port is a setting,
// the port.

#include "web/VListenerControls.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "net/VListener.h"
#include "web/VSettingsForm.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr int kPortFieldSize = 5;
constexpr int kProxyFieldSize = 20;

}  // namespace

bool WebListenerControls(VListener& listener, bool hasParameters, VWebStream& stream,
                         VTemplate& page, std::string_view portKey, char portLetter,
                         std::string_view limitKey, char limitLetter) {
  const bool portShown = listener.hasChangeablePort() && !portKey.empty();
  bool accepted = true;
  if (hasParameters) {
    std::int32_t limit = listener.maxStreams();
    std::int32_t port = listener.portNumber();
    if (stream.getParameterText(0, limitKey, 0) &&
        !stream.getNumericParameter(limitKey, limit, 0, VListener::kMaxChannelLimit)) {
      accepted = false;
    }
    if (portShown && stream.getParameterText(0, portKey, 0) &&
        !stream.getNumericParameter(portKey, port, 1, 65535)) {
      accepted = false;
    }
    if (accepted) {
      (void)listener.applyNewSettings(static_cast<std::uint16_t>(port), limit, listener.address());
    }
  }
  // A limit between the listed ones (set in the file) stays selectable as it is.
  const VTemplate menu = FormHTMLChoiceMenu(limitKey, kInputChannelChoices, listener.maxStreams());
  page.substituteData(&menu, limitLetter);
  if (portShown) {
    const VTemplate field = FormHTMLStringField(portKey, std::to_string(listener.portNumber()),
                                                false, kPortFieldSize, kPortFieldSize);
    page.substituteData(&field, portLetter);
  }
  return accepted;
}

bool WebListenerControls(VListener& listener, bool hasParameters, VWebStream& stream,
                         VTemplate& page, std::string_view limitKey, char limitLetter) {
  return WebListenerControls(listener, hasParameters, stream, page, {}, 0, limitKey, limitLetter);
}

std::string ProxyListText(const std::vector<VIPNetwork>& proxies) {
  std::string text;
  for (const VIPNetwork& network : proxies) {
    text += (text.empty() ? "" : ", ") + network.text();
  }
  return text;
}

bool WebListenerProxyControl(VListener& listener, bool hasParameters, VWebStream& stream,
                             VTemplate& page, std::string_view key, char letter) {
  bool accepted = true;
  std::string submitted;
  if (hasParameters &&
      stream.getStringParameter(key, submitted, static_cast<std::size_t>(kProxyListFieldMax) + 2)) {
    // A list cut short could end in another address than the one typed: refused whole.
    std::optional<std::vector<VIPNetwork>> proxies =
        submitted.size() <= static_cast<std::size_t>(kProxyListFieldMax)
            ? VListener::ParseProxyList(submitted)
            : std::nullopt;
    accepted = proxies.has_value();
    if (accepted) {
      listener.setProxyProtocol(std::move(*proxies), listener.proxyTimeOut());
    }
  }
  const VTemplate field = FormHTMLStringField(key, ProxyListText(listener.trustedProxies()), false,
                                              kProxyFieldSize, kProxyListFieldMax);
  page.substituteData(&field, letter);
  return accepted;
}

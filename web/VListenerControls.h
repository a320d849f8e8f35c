#pragma once
// A listener's controls on a settings page: the channel limit and, when the port is a setting,
// the port. Called on HTTP session threads; the listener guards its own state.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "web/VSettingsForm.h"

class VListener;
class VTemplate;
class VWebStream;

// The choices of a listener's channel limit, shared by every page that shows one.
inline constexpr std::array<VFormChoice, 11> kInputChannelChoices = {{{0, "0"},
                                                                      {5, "5"},
                                                                      {10, "10"},
                                                                      {25, "25"},
                                                                      {50, "50"},
                                                                      {100, "100"},
                                                                      {250, "250"},
                                                                      {500, "500"},
                                                                      {1000, "1000"},
                                                                      {10000, "10000"},
                                                                      {100000, "100000"}}};

// With parameters, reads the channel limit from the field `limitKey` (0 to 100,000) and, for a
// changeable port, the port from `portKey` (1 to 65535), and applies them; a value out of
// range changes nothing and gives false. Always fills "^" + limitLetter with the channel menu
// and, for a changeable port, "^" + portLetter with the port field.
bool WebListenerControls(VListener& listener, bool hasParameters, VWebStream& stream,
                         VTemplate& page, std::string_view portKey, char portLetter,
                         std::string_view limitKey, char limitLetter);
// The same without a port field.
bool WebListenerControls(VListener& listener, bool hasParameters, VWebStream& stream,
                         VTemplate& page, std::string_view limitKey, char limitLetter);

// The longest list of trusted proxies a page field takes.
inline constexpr int kProxyListFieldMax = 500;

// The trusted proxies as a page field shows them: "127.0.0.1, 10.0.0.0/8"; empty when off.
std::string ProxyListText(const std::vector<VIPNetwork>& proxies);

// The trusted proxies of the listener's PROXY protocol as the text field `key`, shown with
// page letter `letter`. With parameters, a submitted field (addresses and networks separated
// by commas or blanks; empty turns the protocol off) is applied; one holding anything else
// changes nothing and gives false.
bool WebListenerProxyControl(VListener& listener, bool hasParameters, VWebStream& stream,
                             VTemplate& page, std::string_view key, char letter);

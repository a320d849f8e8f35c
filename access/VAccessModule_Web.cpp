// The controls of an access module on the "Access" settings page: its channel limit, the
// trusted proxies of its PROXY protocol and its log level, under form keys and page letters
// of its own so that every module fits one page.

#include "access/VAccessModule.h"

#include <string_view>

#include "web/VListenerControls.h"

namespace {

struct VAccessPageKeys {
  std::string_view module;
  const char* channelsKey;
  char channelsLetter;
  const char* logKey;
  char logLetter;
  const char* proxyKey;  // the trusted proxies of the PROXY protocol
  char proxyLetter;
};

constexpr VAccessPageKeys kPageKeys[] = {
    {"POP", "POPChannels", 'O', "POPLog", 'P', "POPProxyProtocol", 'C'},
    {"IMAP", "IMAPChannels", 'A', "IMAPLog", 'I', "IMAPProxyProtocol", 'B'},
    {"PWD", "PWDChannels", 'D', "PWDLog", 'W', "PWDProxyProtocol", 'E'},
};

}  // namespace

bool VAccessModule::webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) {
  for (const VAccessPageKeys& keys : kPageKeys) {
    if (keys.module != name()) {
      continue;
    }
    // The list is checked first: a refused one leaves the module's other fields as they were.
    const bool proxies = WebListenerProxyControl(*listener_, hasParameters, stream, page,
                                                 keys.proxyKey, keys.proxyLetter);
    const bool apply = hasParameters && proxies;
    const bool channels =
        WebListenerControls(*listener_, apply, stream, page, keys.channelsKey, keys.channelsLetter);
    const bool log = WebModuleLogSettings(*this, apply, stream, page, keys.logKey, keys.logLetter);
    return channels && log && proxies;
  }
  return true;
}

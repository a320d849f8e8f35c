// The controls of an access module on the "Access" settings page: its channel limit and its
// log level, under form keys and page letters of its own so that every module fits one page.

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
};

constexpr VAccessPageKeys kPageKeys[] = {
    {"POP", "POPChannels", 'O', "POPLog", 'P'},
    {"IMAP", "IMAPChannels", 'A', "IMAPLog", 'I'},
    {"PWD", "PWDChannels", 'D', "PWDLog", 'W'},
};

}  // namespace

bool VAccessModule::webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) {
  for (const VAccessPageKeys& keys : kPageKeys) {
    if (keys.module != name()) {
      continue;
    }
    const bool channels = WebListenerControls(*listener_, hasParameters, stream, page,
                                              keys.channelsKey, keys.channelsLetter);
    const bool log =
        WebModuleLogSettings(*this, hasParameters, stream, page, keys.logKey, keys.logLetter);
    return channels && log;
  }
  return true;
}

// A module's settings page: its log level and whatever controls the module adds.

#include "core/VModule.h"

#include "core/VWebStream.h"
#include "web/VWebForms.h"

std::optional<VTemplate> VModule::webSettings(bool hasParameters, VWebStream& stream,
                                              std::string_view /*document*/,
                                              std::uint32_t* /*continueData*/) {
  std::optional<VTemplate> page = stream.loadWebFile(name_, "html", "Settings");
  if (!page) {
    return std::nullopt;
  }
  // A form is taken whole or not at all: the level is checked first, applied last, and
  // only when the module took the rest.
  bool levelValid = true;
  if (hasParameters && stream.getParameterText(0, "Log", 0)) {
    std::int32_t level = 0;
    levelValid = stream.getLogParameter(level);
  }
  const bool controlsAccepted =
      webPageSettings(hasParameters && levelValid, stream, *page) && levelValid;
  const bool logAccepted =
      webLogSettings(hasParameters && controlsAccepted, stream, *page, "Log", 'L');
  std::optional<std::string_view> result;
  if (hasParameters) {
    if (logAccepted && controlsAccepted) {
      const VStatus written = updateSettings();
      result = written.ok() ? UpdatedResultCode : std::string_view("failed to update");
    } else {
      result = ParameterErrorCode;
    }
  }
  page->substituteHTMLResultCode(result);
  return page;
}

bool VModule::webLogSettings(bool hasParameters, VWebStream& stream, VTemplate& page,
                             std::string_view key, char letter) {
  bool accepted = true;
  // A page that does not show this control sends no field: the level stays.
  if (hasParameters && stream.getParameterText(0, key, 0)) {
    std::int32_t level = logLevel_.load();
    accepted = stream.getLogParameter(level, key);
    if (accepted) {
      logLevel_.store(level);
    }
  }
  const VTemplate menu = FormLogMenuWithName(logLevel_.load(), key);
  page.substituteData(&menu, letter);
  return accepted;
}

bool VModule::webPageSettings(bool /*hasParameters*/, VWebStream& /*stream*/, VTemplate& /*page*/) {
  return true;
}

// A module's settings page: its log level and whatever controls the module adds.

#include "web/VModulePages.h"

#include <memory>
#include <vector>

#include "core/VModule.h"
#include "core/VServer.h"
#include "web/VPageRegistries.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

std::vector<std::unique_ptr<VModulePage>> thePages;  // main thread only

}  // namespace

bool WebModuleControls(VModule& module, bool hasParameters, VWebStream& stream, VTemplate& page) {
  auto* controls = dynamic_cast<VModuleControls*>(&module);
  return controls == nullptr || controls->webPageSettings(hasParameters, stream, page);
}

bool WebModuleLogSettings(VModule& module, bool hasParameters, VWebStream& stream, VTemplate& page,
                          std::string_view key, char letter) {
  bool accepted = true;
  // A page that does not show this control sends no field: the level stays.
  if (hasParameters && stream.getParameterText(0, key, 0)) {
    std::int32_t level = module.logLevel_.load();
    accepted = stream.getLogParameter(level, key);
    if (accepted) {
      module.logLevel_.store(level);
    }
  }
  const VTemplate menu = FormLogMenuWithName(module.logLevel_.load(), key);
  page.substituteData(&menu, letter);
  return accepted;
}

std::optional<VTemplate> VModulePage::webSettings(bool hasParameters, VWebStream& stream,
                                                  std::string_view /*document*/,
                                                  std::uint32_t* /*continueData*/) {
  std::optional<VTemplate> page = stream.loadWebFile(module_.name(), "html", "Settings");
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
      WebModuleControls(module_, hasParameters && levelValid, stream, *page) && levelValid;
  const bool logAccepted =
      WebModuleLogSettings(module_, hasParameters && controlsAccepted, stream, *page, "Log", 'L');
  std::optional<std::string_view> result;
  if (hasParameters) {
    if (logAccepted && controlsAccepted) {
      const VStatus written = module_.updateSettings();
      result = written.ok() ? UpdatedResultCode : std::string_view("failed to update");
    } else {
      result = ParameterErrorCode;
    }
  }
  page->substituteHTMLResultCode(result);
  return page;
}

void VModulePages::init() {
  if (!thePages.empty() || !WebSettingsProcessors) {
    return;
  }
  for (VModule* module : VModule::Modules()) {
    thePages.push_back(std::make_unique<VModulePage>(*module));
    WebSettingsProcessors->insertObject(thePages.back().get(), module->name(), true);
  }
}

void VModulePages::close() {
  if (WebSettingsProcessors) {
    for (const auto& page : thePages) {
      WebSettingsProcessors->removeObject(page.get());
    }
  }
  thePages.clear();
}

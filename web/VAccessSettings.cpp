#include "web/VAccessSettings.h"

#include <vector>

#include "core/VModule.h"
#include "core/VServer.h"
#include "web/VModulePages.h"
#include "web/VPageRegistries.h"
#include "web/VWebStream.h"

namespace {

VAccessSettings& ThePage() {
  static VAccessSettings page;
  return page;
}

}  // namespace

void VAccessSettings::init() {
  if (WebSettingsProcessors) {
    WebSettingsProcessors->insertObject(&ThePage(), tPageName, true);
  }
}

void VAccessSettings::close() {
  if (WebSettingsProcessors) {
    WebSettingsProcessors->removeObject(&ThePage());
  }
}

std::optional<VTemplate> VAccessSettings::webSettings(bool hasParameters, VWebStream& stream,
                                                      std::string_view /*document*/,
                                                      std::uint32_t* /*continueData*/) {
  std::optional<VTemplate> page = stream.loadWebFile(tPageName, "html", "Settings");
  if (!page) {
    return std::nullopt;
  }
  std::optional<std::string_view> result;
  const std::vector<VModule*> modules = VModule::AccessModules();
  for (auto module = modules.rbegin(); module != modules.rend(); ++module) {
    if (!WebModuleControls(**module, hasParameters, stream, *page)) {
      result = ParameterErrorCode;
    } else if (hasParameters && !(*module)->updateSettings().ok()) {
      result = "failed to update";
    }
  }
  if (hasParameters && !result) {
    result = UpdatedResultCode;
  }
  page->substituteHTMLResultCode(result);
  return page;
}

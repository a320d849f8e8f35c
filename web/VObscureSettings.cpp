#include "web/VObscureSettings.h"

#include <array>
#include <mutex>
#include <string>

#include "core/VGeneralSettings.h"
#include "core/VServer.h"
#include "dns/VDNR.h"
#include "dns/VDNSUpdate.h"
#include "queue/VQueueFlow.h"
#include "web/VPageRegistries.h"
#include "web/VSettingsForm.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr std::size_t kServersFieldMax = 254;
constexpr int kServersFieldSize = 30;

constexpr std::array<VFormChoice, 9> kDequeuerWaitTimes = {{{0, "No"},
                                                            {15, "15 seconds"},
                                                            {60, "1 minute"},
                                                            {300, "5 minutes"},
                                                            {900, "15 minutes"},
                                                            {3600, "1 hour"},
                                                            {21600, "6 hours"},
                                                            {86400, "1 day"},
                                                            {172800, "2 days"}}};

const std::array<VFormField, 14> kFields = {{
    {"TempFilesLogLevel", 'T', VFormFieldKind::kLogMenu},
    {VDNR::keyDNRLogLevel, 'R', VFormFieldKind::kLogMenu},
    {VDNR::keyDNSTimeout, 'O', VFormFieldKind::kNumber, 1, VDNR::kMaxTimeoutSeconds, {}, 4},
    {"DequeuerWaitTime", 'W', VFormFieldKind::kMenu, 0, 172800, kDequeuerWaitTimes, 20, 0,
     " seconds"},
    {"DequeuerLogLevel", 'D', VFormFieldKind::kLogMenu},
    {"EnqueuerLogLevel", 'E', VFormFieldKind::kLogMenu},
    {"QueueSizeLimit", 'L', VFormFieldKind::kNumber, 0, 100000000, {}, 9},
    {"QueueMemoryLimit", 'Y', VFormFieldKind::kNumber, 100, 10000000, {}, 8},
    {"InFlowDelay", 'F', VFormFieldKind::kNumber, 0, VQueueFlow::kMaxInFlowDelay, {}, 5},
    // Dynamic updates: the key file's path is shown, never the secret it holds.
    {VDNSUpdate::keyDNSUpdateServer,
     'U',
     VFormFieldKind::kText,
     0,
     static_cast<std::int32_t>(VDNSUpdate::kServerTextMax),
     {},
     30},
    {VDNSUpdate::keyDNSUpdateZone,
     'Z',
     VFormFieldKind::kText,
     0,
     static_cast<std::int32_t>(VDNSUpdate::kNameMax),
     {},
     30},
    {VDNSUpdate::keyDNSUpdateKeyName,
     'K',
     VFormFieldKind::kText,
     0,
     static_cast<std::int32_t>(VDNSUpdate::kNameMax),
     {},
     30},
    {VDNSUpdate::keyDNSUpdateKeyAlgorithm, 'A', VFormFieldKind::kText, 0, 11, {}, 12},
    {VDNSUpdate::keyDNSUpdateKeyFile,
     'P',
     VFormFieldKind::kText,
     0,
     static_cast<std::int32_t>(VDNSUpdate::kPathMax),
     {},
     40},
}};

bool registered = false;  // main thread only

VObscureSettings& ThePage() {
  static VObscureSettings page;
  return page;
}

// The name servers as one line of blank- or comma-separated entries.
std::string ServersText(const VSettings& settings) {
  std::string text;
  const VSettingsArray* list = nullptr;
  if (settings.getArrayOption(list, VDNR::keyDNSServers) && list != nullptr) {
    for (const VSettingsValue& entry : *list) {
      if (const std::string* server = entry.asString()) {
        text += (text.empty() ? "" : " ") + *server;
      }
    }
  }
  return text;
}

void ReadServersField(const VWebStream& stream, VSettings& settings) {
  std::string text;
  if (!stream.getStringParameter(VDNR::keyDNSServers, text, kServersFieldMax + 1)) {
    return;
  }
  VSettingsArray list;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of(" ,", start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > start) {
      list.emplace_back(text.substr(start, stop - start));
    }
    start = stop + 1;
  }
  settings.addArray(std::move(list), VDNR::keyDNSServers);
}

// Two forms sent at once would each put back the other's values on a refusal: one at a time.
std::mutex theFormMutex;

// Applies the form as a whole: on a refused value the settings in force before come back.
std::string_view ApplyObscureForm(const VWebStream& stream) {
  std::lock_guard<std::mutex> guard(theFormMutex);  // a leaf: only the layers' own locks below
  std::optional<VSettings> current = GetServerSettings();
  if (!current) {
    return "failed to update";
  }
  VSettings submitted = *current;
  if (!ReadFormFields(stream, kFields, submitted)) {
    return ParameterErrorCode;
  }
  ReadServersField(stream, submitted);
  if (!VGeneralSettings::applySettings(submitted)) {
    (void)VGeneralSettings::applySettings(*current);
    return ParameterErrorCode;
  }
  return UpdateServerSettings().ok() ? UpdatedResultCode : std::string_view("failed to update");
}

}  // namespace

void VObscureSettings::init() {
  if (!registered && WebSettingsProcessors) {
    WebSettingsProcessors->insertObject(&ThePage(), tPageName, true);
    registered = true;
  }
}

void VObscureSettings::close() {
  if (registered && WebSettingsProcessors) {
    WebSettingsProcessors->removeObject(&ThePage());
  }
  registered = false;
}

std::optional<VTemplate> VObscureSettings::webSettings(bool hasParameters, VWebStream& stream,
                                                       std::string_view /*document*/,
                                                       std::uint32_t* /*continueData*/) {
  std::optional<std::string_view> result;
  if (hasParameters) {
    result = ApplyObscureForm(stream);
  }
  std::optional<VTemplate> page = stream.loadWebFile(tPageName, "html", "Settings");
  if (!page) {
    return std::nullopt;
  }
  if (std::optional<VSettings> settings = GetServerSettings()) {
    FillFormFields(*page, kFields, *settings);
    const VTemplate servers =
        FormHTMLStringField(VDNR::keyDNSServers, ServersText(*settings), false, kServersFieldSize,
                            static_cast<int>(kServersFieldMax));
    page->substituteData(&servers, 'S');
  }
  page->substituteHTMLResultCode(result);
  return page;
}

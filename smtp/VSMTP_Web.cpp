// The SMTP settings page: relay policy, the fixed relay host, message size, the delivery
// channels and the listener. The submitted fields go into a copy of the module's settings,
// which the module applies as a whole: a refused value leaves every setting as it was.

#include "smtp/VSMTP.h"

#include <array>
#include <mutex>
#include <string_view>
#include <vector>

#include "mailauth/VSenderAuthentication.h"
#include "net/VListener.h"
#include "smtp/VSMTPInput.h"
#include "smtp/VSMTPOutput.h"
#include "web/VListenerControls.h"
#include "web/VSettingsForm.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr std::int32_t kLongPeriodMax = 2592000;  // 30 days

constexpr std::array<VFormChoice, 7> kOutputChannels = {
    {{0, "0"}, {5, "5"}, {10, "10"}, {25, "25"}, {50, "50"}, {100, "100"}, {250, "250"}}};
constexpr std::array<VFormChoice, 7> kChannelsPerHost = {
    {{1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}, {7, "7"}, {10, "10"}}};

const std::array<VFormField, 18> kModuleFields = {{
    {VSMTP::keyForeignServer, 'F', VFormFieldKind::kText, 0, 254, {}, 20},
    {VSMTP::keyUseForeignServer, 'D', VFormFieldKind::kRadio, 0, 1, {}, 0, 'V'},
    {VSMTP::keyRelayStrangers, 'Y', VFormFieldKind::kInverseBox},
    {VSMTP::keyPOPBeforeSMTP, 'Z', VFormFieldKind::kCheckBox},
    {VSMTP::keyVerifyReturnPath, 'P', VFormFieldKind::kCheckBox},
    {VSenderAuthentication::keySenderChecks, 'C', VFormFieldKind::kCheckBox},
    {VSenderAuthentication::keyDMARCEnforce, 'G', VFormFieldKind::kCheckBox},
    {VSenderAuthentication::keySPFRejectFail, 'J', VFormFieldKind::kCheckBox},
    {VSMTPInput::keyInputSizeLimit, 'I', VFormFieldKind::kSizeMenu},
    {VSMTPOutput::keyMaxOutputChannels, 'S', VFormFieldKind::kMenu, 0, 2000, kOutputChannels},
    {VSMTPOutput::keyChannelsPerHost, 'H', VFormFieldKind::kMenu, 1, 10, kChannelsPerHost},
    {VSMTPOutput::keyMaxAttemptsTime, 'R', VFormFieldKind::kMenu, 0, kLongPeriodMax,
     kLongPeriodChoices, 20, 0, " seconds"},
    {VSMTPOutput::keyDelayFailedTime, 'E', VFormFieldKind::kMenu, 0, kLongPeriodMax,
     kLongPeriodChoices, 20, 0, " seconds"},
    {VSMTPOutput::keyStartParallel, 'A', VFormFieldKind::kMenu, 15, 3600, kShortPeriodChoices, 20,
     0, " seconds"},
    {VSMTPOutput::keyWakeupInterval, 'U', VFormFieldKind::kMenu, 15, 86400, kShortPeriodChoices, 20,
     0, " seconds"},
    {VSMTPOutput::keySendWakeups, 'W', VFormFieldKind::kCheckBox},
    {VSMTPOutput::keyBackupServer, 'K', VFormFieldKind::kText, 0, 254, {}, 20},
    {VSMTPInput::keyMaxRecipients,
     'X',
     VFormFieldKind::kNumber,
     VSMTPInput::kLeastMaxRecipients,
     2147483647,
     {},
     10},
}};

// The port has a letter of its own: ^P is the return-path check on this page. The trusted
// proxies arrive as one text, which the listener reads like the list in the file.
const std::array<VFormField, 3> kListenerFields = {{
    {VListener::keyPortNumber, 'N', VFormFieldKind::kNumber, 1, 65535, {}, 5},
    {VListener::keyMaxInputChannels, 'T', VFormFieldKind::kMenu, 0, VListener::kMaxChannelLimit,
     kInputChannelChoices},
    {VListener::keyProxyProtocol, 'B', VFormFieldKind::kText, 0, kProxyListFieldMax, {}, 20},
}};

// The listener's dictionary as the page shows it: the trusted proxies as one text.
VSettings ListenerForPage(const VSettings& listener) {
  VSettings shown = listener;
  std::optional<std::vector<VIPNetwork>> proxies =
      VListener::ParseProxyList(listener.find(VListener::keyProxyProtocol));
  shown.addString(proxies ? ProxyListText(*proxies) : std::string(), VListener::keyProxyProtocol);
  return shown;
}

// "RelayAddressOrder": a menu of its three texts, sent back as the index of the one chosen.
bool ReadAddressOrderField(const VWebStream& stream, VSettings& settings) {
  if (std::string ignored;
      !stream.getStringParameter(VSMTPOutput::keyRelayAddressOrder, ignored, 16)) {
    return true;  // not on the form sent: unchanged
  }
  std::int32_t index = 0;
  if (!stream.getNumericParameter(VSMTPOutput::keyRelayAddressOrder, index, 0,
                                  static_cast<std::int32_t>(tRelayAddressOrders.size()) - 1)) {
    return false;
  }
  settings.addString(tRelayAddressOrders[static_cast<std::size_t>(index)],
                     VSMTPOutput::keyRelayAddressOrder);
  return true;
}

VTemplate AddressOrderMenu(const VSettings& settings) {
  std::string text;
  (void)settings.getString(text, 31, VSMTPOutput::keyRelayAddressOrder);
  const VRelayAddressOrder order =
      ParseRelayAddressOrder(text).value_or(VRelayAddressOrder::kIPv4First);
  const std::vector<std::string_view> names(tRelayAddressOrders.begin(), tRelayAddressOrders.end());
  return FormHTMLMenu(VSMTPOutput::keyRelayAddressOrder, {}, names,
                      static_cast<std::int32_t>(order));
}

// The submitted form applied to a copy of `current`; false when a field was refused.
bool ReadSMTPForm(const VWebStream& stream, VSettings& settings) {
  if (!ReadFormFields(stream, kModuleFields, settings) ||
      !ReadAddressOrderField(stream, settings)) {
    return false;
  }
  const VSettings* listener = nullptr;
  VSettings listenerSettings;
  if (settings.getSubOptions(listener, VSMTP::keyListener) && listener != nullptr) {
    listenerSettings = *listener;
  }
  if (!ReadFormFields(stream, kListenerFields, listenerSettings)) {
    return false;
  }
  // A list of proxies cut at the field's limit could end in another address than the one
  // typed: refused whole.
  const std::optional<std::string> proxies = stream.getParameterText(
      static_cast<std::size_t>(kProxyListFieldMax) + 1, VListener::keyProxyProtocol, 0);
  if (proxies && proxies->size() > static_cast<std::size_t>(kProxyListFieldMax)) {
    return false;
  }
  settings.addSubOptions(std::move(listenerSettings), VSMTP::keyListener);
  return true;
}

// Two forms sent at once would each put back the other's values on a refusal: one at a time.
std::mutex theFormMutex;

}  // namespace

bool VSMTP::webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) {
  std::lock_guard<std::mutex> guard(theFormMutex);  // a leaf: only the module's own locks below
  std::optional<VSettings> current = getSettings();
  if (!current) {
    return false;
  }
  bool accepted = true;
  if (hasParameters) {
    VSettings submitted = *current;
    accepted = ReadSMTPForm(stream, submitted) && setSettings(&submitted);
    if (!accepted) {
      // The module applies its parts one after the other; put back the ones that went in.
      (void)setSettings(&*current);
    }
    current = getSettings();
  }
  if (current) {
    FillFormFields(page, kModuleFields, *current);
    const VTemplate orderMenu = AddressOrderMenu(*current);
    page.substituteData(&orderMenu, 'O');
    const VSettings* listener = nullptr;
    const VSettings empty;
    if (!current->getSubOptions(listener, keyListener) || listener == nullptr) {
      listener = &empty;
    }
    FillFormFields(page, kListenerFields, ListenerForPage(*listener));
  }
  return accepted;
}

#include "web/VACMESettingsForm.h"

#include "web/VSettingsForm.h"

namespace {

// Fields no wider than the General page's widest (24), so the page fits a phone; a longer
// URL scrolls within its field.
constexpr int kFieldSize = 24;
constexpr auto kURLMax = static_cast<std::int32_t>(VACMERenewal::kURLMax);

constexpr VFormField kACMEFields[] = {
    {VACMERenewal::keyACMEDirectoryURL, 'a', VFormFieldKind::kText, 0, kURLMax, {}, kFieldSize},
    {VACMERenewal::keyACMEContact, 'c', VFormFieldKind::kText, 0, 254, {}, kFieldSize},
    {VACMERenewal::keyACMEChallenge, 'h', VFormFieldKind::kText, 0, 11, {}, 12},
    {VACMERenewal::keyACMETrustFile, 'r', VFormFieldKind::kText, 0, kURLMax, {}, kFieldSize},
    {VACMERenewal::keyACMEKeyType, 'k', VFormFieldKind::kText, 0, 10, {}, 10},
    {VACMERenewal::keyACMEReuseKey, 'u', VFormFieldKind::kCheckBox},
};

// Every key, defaults included, so the form shows what is in force.
VSettings SettingsInForce() {
  const VACMERenewal::Settings current = VACMERenewal::CurrentSettings();
  VSettings settings;
  VACMERenewal::GetSettings(settings);
  settings.addString(tACMEChallenges[static_cast<std::size_t>(current.challenge)],
                     VACMERenewal::keyACMEChallenge);
  settings.addString(tACMEKeyTypes[static_cast<std::size_t>(current.keyType)],
                     VACMERenewal::keyACMEKeyType);
  settings.addBoolean(current.reuseKey, VACMERenewal::keyACMEReuseKey);
  return settings;
}

}  // namespace

std::optional<VACMERenewal::Settings> ReadACMEForm(const VWebStream& stream) {
  VSettings settings = SettingsInForce();
  if (!ReadFormFields(stream, kACMEFields, settings))
    return std::nullopt;
  return VACMERenewal::ParseSettings(settings);
}

void FillACMEForm(VTemplate& page) {
  FillFormFields(page, kACMEFields, SettingsInForce());
}

// "VDomainSettingWeb (Updates)": the domain's dynamic-update settings and DKIM rotation on its
// page, with the last publication and the rotation's state.

#include <chrono>
#include <string>

#include "accounts/VDKIMRotation.h"
#include "accounts/VDNSPublisher.h"
#include "accounts/VDomain.h"
#include "core/VSettings.h"
#include "web/VAccountPages_private.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

struct TextField {
  char code;
  const VSettingRule* rule;
  int size;
  std::size_t max;  // the algorithm is a choice, whose rule has no length
};

// The text fields, each with the template code it fills.
constexpr TextField kTextFields[] = {
    {'E', &VDNSUpdate::ruleDNSUpdateServer, 24, VDNSUpdate::kServerTextMax},
    {'F', &VDNSUpdate::ruleDNSUpdateKeyName, 24, VDNSUpdate::kNameMax},
    {'H', &VDNSUpdate::ruleDNSUpdateKeyAlgorithm, 12, VDNSUpdate::kNameMax},
    {'I', &VDNSUpdate::ruleDNSUpdateKeyFile, 30, VDNSUpdate::kPathMax},
    {'O', &VDNSUpdate::ruleDNSUpdateZone, 24, VDNSUpdate::kNameMax},
};

std::string StoredText(const VSettings& settings, const VSettingRule& rule) {
  std::string text;
  (void)settings.getString(text, 1023, rule.key);
  return text;
}

std::string TimeText(std::int64_t time) {
  const std::time_t value = static_cast<std::time_t>(time);
  std::tm utc{};
  gmtime_r(&value, &utc);
  char text[32];
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) > 0 ? text : "";
}

}  // namespace

bool accountpages::ReadDNSUpdateForm(const VWebStream& stream, VSettings& settings) {
  for (const TextField& field : kTextFields) {
    if (!HasField(stream, field.rule->key)) {
      continue;
    }
    const std::string text = FieldText(stream, field.rule->key, field.max + 1);
    if (!text.empty() && !CheckSettingValue(*field.rule, text).ok()) {
      return false;
    }
    settings.addString(text, field.rule->key);
  }
  if (HasField(stream, VDomain::keyDKIMRotation)) {
    std::int32_t months = 0;
    if (!stream.getNumericParameter(VDomain::keyDKIMRotation, months, VDomain::ruleDKIMRotation.min,
                                    VDomain::ruleDKIMRotation.max)) {
      return false;
    }
    settings.addInt(months, VDomain::keyDKIMRotation);
  }
  // A checkbox, absent when off: read when the form's Update button came with it.
  if (HasField(stream, "Update")) {
    bool records = false;
    (void)stream.getBooleanParameter(VDomain::keyDNSUpdateRecords, records);
    settings.addBoolean(records, VDomain::keyDNSUpdateRecords);
  }
  return true;
}

void accountpages::FillDNSUpdateFields(VTemplate& page, const VDomain& domain) {
  const std::shared_ptr<const VDomain::Options> options = domain.options();
  for (const TextField& field : kTextFields) {
    const VTemplate input =
        FormHTMLStringField(field.rule->key, StoredText(*options->settings, *field.rule), false,
                            field.size, static_cast<int>(field.max));
    page.substituteData(&input, field.code);
  }
  const VTemplate records =
      FormHTMLCheckBox(VDomain::keyDNSUpdateRecords, 1, options->dnsUpdateRecords);
  page.substituteData(&records, 'U');
  const VTemplate months = FormHTMLStringField(
      VDomain::keyDKIMRotation, std::to_string(options->dkimRotationMonths), false, 4, 3);
  page.substituteData(&months, 'V');
  std::string status;
  if (const std::optional<VDNSPublisher::Result> last = VDNSPublisher::LastResult(domain)) {
    status += std::string("Last publication ") + TimeText(last->when) +
              (last->ok ? ": ok\n" : ": failed\n") + last->text + "\n";
  } else if (options->dnsUpdateRecords) {
    status += "Not published yet.\n";
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  status += "DKIM " + DKIMRotationStatus(domain, now);
  // Later substitutions scan the page again: a caret must not read as one of their codes.
  std::string shown;
  for (const char c : EscapeHTML(status)) {
    shown += c == '^' ? std::string("&#94;") : std::string(1, c);
  }
  page.substituteString(shown, 'W');
}

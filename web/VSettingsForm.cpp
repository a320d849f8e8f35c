/*
 * Reads and fills settings forms described by tables of VFormField rows. ReadFormFields makes two
 * passes over a table: the first decides whether the request came from the whole form, because any
 * non-box field was sent, and the second stores each submitted field into the dictionary, stopping
 * at the first bad number. FillFormFields builds one control per row from the stored values and
 * substitutes it at the row's letter. Menus go through ChoiceMenu, which adds the value in force
 * in order when the table does not list it. The period and size tables supply the shared choices.
 */
#include "web/VSettingsForm.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

// Values in seconds, in ascending order, which ChoiceMenu needs to place an unlisted value
// correctly; 0 stands for "No".
constexpr std::array<VFormChoice, 14> kLongPeriods = {{{0, "No"},
                                                       {60, "1 minute"},
                                                       {300, "5 minutes"},
                                                       {900, "15 minutes"},
                                                       {1800, "30 minutes"},
                                                       {3600, "1 hour"},
                                                       {10800, "3 hours"},
                                                       {21600, "6 hours"},
                                                       {43200, "12 hours"},
                                                       {86400, "1 day"},
                                                       {172800, "2 days"},
                                                       {259200, "3 days"},
                                                       {432000, "5 days"},
                                                       {604800, "1 week"}}};
// Ascending, in seconds, like kLongPeriods.
constexpr std::array<VFormChoice, 10> kShortPeriods = {{{15, "15 seconds"},
                                                        {30, "30 seconds"},
                                                        {60, "1 minute"},
                                                        {120, "2 minutes"},
                                                        {180, "3 minutes"},
                                                        {300, "5 minutes"},
                                                        {600, "10 minutes"},
                                                        {1200, "20 minutes"},
                                                        {3600, "1 hour"},
                                                        {7200, "2 hours"}}};

// Rows of these kinds are read as bounded numbers and stored with addInt; every other kind goes
// through the switch in ReadFormFields.
bool IsNumberKind(VFormFieldKind kind) {
  return kind == VFormFieldKind::kMenu || kind == VFormFieldKind::kLogMenu ||
         kind == VFormFieldKind::kSizeMenu || kind == VFormFieldKind::kNumber;
}

// Log menus accept 0 to 5, one value per level, and size menus accept -1 ("Unlimited") up to the
// largest int32; every other kind uses the row's own bounds.
std::int32_t MinOf(const VFormField& field) {
  switch (field.kind) {
    case VFormFieldKind::kLogMenu:
      return 0;
    case VFormFieldKind::kSizeMenu:
      return -1;
    default:
      return field.min;
  }
}

std::int32_t MaxOf(const VFormField& field) {
  switch (field.kind) {
    case VFormFieldKind::kLogMenu:
      return 5;
    case VFormFieldKind::kSizeMenu:
      return std::numeric_limits<std::int32_t>::max();
    default:
      return field.max;
  }
}

// If neither read succeeds, for example because the key is absent, the control shows 0.
std::int32_t StoredNumber(const VSettings& settings, const VFormField& field) {
  std::int32_t value = 0;
  // Stored times may carry a unit ("15m"); a plain number reads the same either way.
  if (!settings.getTimeDelta(value, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max(), field.key)) {
    (void)settings.getInt(value, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max(), field.key);
  }
  return value;
}

// An absent or unreadable key reads as false.
bool StoredBoolean(const VSettings& settings, const char* key) {
  bool value = false;
  (void)settings.getBoolean(value, key);
  return value;
}

// "50 Mbytes", "300 Kbytes", "700 bytes": the largest unit that divides the size.
std::string SizeName(std::int32_t bytes) {
  // For example, 52428800 is 50 * 1048576 and gives "50 Mbytes", while 1536 is no multiple of 1024
  // and gives "1536 bytes". Zero and negative sizes always take the bytes form.
  if (bytes > 0 && bytes % 1048576 == 0) {
    return std::to_string(bytes / 1048576) + " Mbytes";
  }
  if (bytes > 0 && bytes % 1024 == 0) {
    return std::to_string(bytes / 1024) + " Kbytes";
  }
  return std::to_string(bytes) + " bytes";
}

// Expects ascending choices. With choices 60, 300 and 3600 and current 900, the first choice
// larger than 900 is 3600, so 900 goes in just before it. A current that equals a choice sets
// `present` and gets no extra entry.
VTemplate ChoiceMenu(std::string_view key, std::span<const VFormChoice> choices,
                     std::int32_t current, std::string_view unit, bool sizes) {
  std::vector<std::int32_t> values;
  std::vector<std::string> names;
  bool present = false;
  for (const VFormChoice& choice : choices) {
    if (!present && choice.value > current) {
      values.push_back(current);
      names.push_back(sizes ? SizeName(current) : std::to_string(current) + std::string(unit));
      present = true;
    }
    // Marks a listed value, so the insertion above and the one after the loop never add a
    // duplicate.
    present = present || choice.value == current;
    values.push_back(choice.value);
    names.emplace_back(choice.name);
  }
  // Reached when current is larger than every choice or the table is empty, so the value goes at
  // the end.
  if (!present) {
    values.push_back(current);
    names.push_back(sizes ? SizeName(current) : std::to_string(current) + std::string(unit));
  }
  // The views point into `names`, which must stay unchanged until FormHTMLMenu has returned.
  std::vector<std::string_view> views(names.begin(), names.end());
  return FormHTMLMenu(key, values, views, current);
}

// Ascending byte counts, with -1 first for "Unlimited"; the names keep their leading spaces as
// written.
constexpr std::array<VFormChoice, 14> kSizes = {{{-1, "Unlimited"},
                                                 {0, "  0 Kbyte"},
                                                 {1024, "  1 Kbyte"},
                                                 {3072, "  3 Kbytes"},
                                                 {10240, " 10 Kbytes"},
                                                 {30720, " 30 Kbytes"},
                                                 {102400, "100 Kbytes"},
                                                 {307200, "300 Kbytes"},
                                                 {1048576, "  1 Mbyte"},
                                                 {3145728, "  3 Mbytes"},
                                                 {10485760, " 10 Mbytes"},
                                                 {31457280, " 30 Mbytes"},
                                                 {104857600, "100 Mbytes"},
                                                 {314572800, "300 Mbytes"}}};

}  // namespace

// Names an unlisted value by its number followed by `unit`, never by SizeName.
VTemplate FormHTMLChoiceMenu(std::string_view key, std::span<const VFormChoice> choices,
                             std::int32_t current, std::string_view unit) {
  return ChoiceMenu(key, choices, current, unit, false);
}

// The spans view namespace-scope arrays with static storage, so they stay valid for the whole
// program.
const std::span<const VFormChoice> kLongPeriodChoices = kLongPeriods;
const std::span<const VFormChoice> kShortPeriodChoices = kShortPeriods;

bool ReadFormFields(const VWebStream& stream, std::span<const VFormField> fields,
                    VSettings& settings) {
  // An unchecked box sends nothing, so its absence means "off" only on a form that shows
  // it: one that sent some other field of the table. A request naming a single field (a
  // script setting a log level) leaves the boxes alone.
  bool formShown = false;
  for (const VFormField& field : fields) {
    const bool isBox =
        field.kind == VFormFieldKind::kCheckBox || field.kind == VFormFieldKind::kInverseBox;
    // Box rows are skipped here because an unchecked box sends nothing, so their presence cannot
    // show that the form was displayed.
    if (!isBox && stream.getParameterText(0, field.key, 0)) {
      formShown = true;
    }
  }
  for (const VFormField& field : fields) {
    if (IsNumberKind(field.kind)) {
      // A number field that was not sent keeps its stored value.
      if (!stream.getParameterText(0, field.key, 0)) {
        continue;  // not on this form: the value stays
      }
      std::int32_t value = 0;
      // On an out-of-range value or a non-number the read stops at once; rows handled earlier keep
      // their new values.
      if (!stream.getNumericParameter(field.key, value, MinOf(field), MaxOf(field))) {
        return false;
      }
      settings.addInt(value, field.key);
      continue;
    }
    switch (field.kind) {
      case VFormFieldKind::kCheckBox:
      case VFormFieldKind::kInverseBox: {
        // A box that is absent from a request that did not come from the whole form stays
        // untouched.
        if (!formShown && !stream.getParameterText(0, field.key, 0)) {
          break;
        }
        bool checked = false;
        (void)stream.getBooleanParameter(field.key, checked);
        // Stores the mark, inverted for an inverse box. An absent Relay box on the whole form
        // reads unchecked, and false != true stores YES.
        settings.addBoolean(checked != (field.kind == VFormFieldKind::kInverseBox), field.key);
        break;
      }
      case VFormFieldKind::kRadio: {
        if (!stream.getParameterText(0, field.key, 0)) {
          break;
        }
        std::int32_t value = 0;
        // Only 0 and 1 are accepted; 1 stores true.
        if (!stream.getNumericParameter(field.key, value, 0, 1)) {
          return false;
        }
        settings.addBoolean(value == 1, field.key);
        break;
      }
      case VFormFieldKind::kText: {
        std::string text;
        // A field that was not sent keeps its text. The unit test shows that a longer text is
        // stored cut to `max` characters, and a text field never makes the read fail.
        if (stream.getStringParameter(field.key, text, static_cast<std::size_t>(field.max) + 1)) {
          settings.addString(text, field.key);
        }
        break;
      }
      // The number kinds were handled before the switch.
      default:
        break;
    }
  }
  return true;
}

// Leaves every other code on the page untouched.
void FillFormFields(VTemplate& page, std::span<const VFormField> fields,
                    const VSettings& settings) {
  for (const VFormField& field : fields) {
    VTemplate control;
    switch (field.kind) {
      case VFormFieldKind::kMenu:
        control =
            ChoiceMenu(field.key, field.choices, StoredNumber(settings, field), field.unit, false);
        break;
      case VFormFieldKind::kLogMenu:
        control = FormLogMenuWithName(StoredNumber(settings, field), field.key);
        break;
      case VFormFieldKind::kSizeMenu:
        // Uses kSizes, and SizeName for an unlisted size, so 50 Mbytes shows as "50 Mbytes".
        control = ChoiceMenu(field.key, kSizes, StoredNumber(settings, field), {}, true);
        break;
      case VFormFieldKind::kNumber:
        // A length of 11 fits the longest int32 text, "-2147483648".
        control = FormHTMLStringField(field.key, std::to_string(StoredNumber(settings, field)),
                                      false, field.size, 11);
        break;
      case VFormFieldKind::kCheckBox:
        control = FormHTMLCheckBox(field.key, 1, StoredBoolean(settings, field.key));
        break;
      case VFormFieldKind::kInverseBox:
        // An inverse box is shown checked when the stored value is false.
        control = FormHTMLCheckBox(field.key, 1, !StoredBoolean(settings, field.key));
        break;
      // The value-1 button goes straight to secondLetter; the value-0 button goes to `letter`
      // through the common substitution after the switch. A true setting checks the value-1
      // button.
      case VFormFieldKind::kRadio: {
        const bool on = StoredBoolean(settings, field.key);
        const VTemplate second = FormHTMLRadioButton(field.key, 1, on);
        page.substituteData(&second, field.secondLetter);
        control = FormHTMLRadioButton(field.key, 0, !on);
        break;
      }
      case VFormFieldKind::kText: {
        std::string text;
        (void)settings.getString(text, static_cast<std::size_t>(field.max), field.key);
        control = FormHTMLStringField(field.key, text, false, field.size, field.max);
        break;
      }
    }
    page.substituteData(&control, field.letter);
  }
}

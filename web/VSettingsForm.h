#pragma once
// A settings form described by a table: each row names a settings key (which is also the
// form field's name), the page letter of its control and the values it accepts. A page
// reads the submitted fields into a copy of its owner's settings dictionary, lets the owner
// apply the whole copy with its own checks, and fills the controls from the settings in
// force afterwards. Pure functions over the stream, the page and the dictionary.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/VSettings.h"
#include "web/VTemplate.h"

class VWebStream;

enum class VFormFieldKind {
  kMenu,        // a menu of `choices`; any number within [min, max] is accepted
  kLogMenu,     // the six log levels
  kSizeMenu,    // the message size menu
  kNumber,      // a text field holding a number within [min, max]
  kCheckBox,    // stored "YES" when checked
  kInverseBox,  // stored "NO" when checked (a box that reads "do not ...")
  kRadio,       // two radio buttons, value 0 at `letter`, value 1 at `secondLetter`
  kText,        // a text field of at most `max` characters
};

struct VFormChoice {
  std::int32_t value;
  std::string_view name;
};

struct VFormField {
  const char* key;
  char letter;
  VFormFieldKind kind;
  std::int32_t min = 0;
  std::int32_t max = 0;
  std::span<const VFormChoice> choices = {};
  int size = 20;  // width of a text field
  char secondLetter = 0;
  std::string_view unit = {};  // after the number of a menu entry made for an unlisted value
};

// Puts every submitted field of `fields` into `settings`, numbers as decimal texts. An
// absent check box is stored as unchecked when the form sent another field of the table.
// False, with
// `settings` partly changed, when a number is out of range or not a number at all; the
// caller then applies nothing.
bool ReadFormFields(const VWebStream& stream, std::span<const VFormField> fields,
                    VSettings& settings);

// Substitutes the control of every row, showing the value in `settings` (times read as time
// intervals, so "15m" shows as 900 seconds).
void FillFormFields(VTemplate& page, std::span<const VFormField> fields, const VSettings& settings);

// A menu of `choices` that always holds the value in force: one that is not among them (set
// in a file, or a default) gets an entry of its own, named by its number and `unit`, in
// order, so that sending the form back unchanged keeps it instead of moving it to the next
// larger choice.
VTemplate FormHTMLChoiceMenu(std::string_view key, std::span<const VFormChoice> choices,
                             std::int32_t current, std::string_view unit = {});

// The menus of time periods used by several pages (values in seconds).
extern const std::span<const VFormChoice> kLongPeriodChoices;
extern const std::span<const VFormChoice> kShortPeriodChoices;

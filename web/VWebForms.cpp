/*
 * Builds upper-case HTML form controls as VTemplate values: select menus, radio buttons, check
 * boxes, and text or password fields. FormHTMLMenu does the menu work for the log-level and size
 * menus, picking the selected option by value, and FormHTMLSelButton serves both radio buttons and
 * check boxes. Names are cut to 99 characters, and names, labels and text values are HTML-escaped
 * before they are written out.
 */
#include "web/VWebForms.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/VLog.h"

namespace {

constexpr std::size_t kNameMax = 99;

// Sizes in bytes in ascending order, with -1 for unlimited; kSizeNames holds the label at the same
// index, and FormHTMLSizeMenu's binary search relies on this order.
constexpr std::array<std::int32_t, 15> kSizeValues = {
    -1,      0,       1024,     3072,     10240,     30720,     102400,    307200,
    1048576, 3145728, 10485760, 31457280, 104857600, 314572800, 1073741824};
constexpr std::array<std::string_view, 15> kSizeNames = {
    "Unlimited",  "  0 Kbyte",  "  1 Kbyte",  "  3 Kbytes", " 10 Kbytes",
    " 30 Kbytes", "100 Kbytes", "300 Kbytes", "  1 Mbyte",  "  3 Mbytes",
    " 10 Mbytes", " 30 Mbytes", "100 Mbytes", "300 Mbytes", "  1 Gbyte"};

std::string Quoted(std::string_view text) {
  return "\"" + EscapeHTML(text) + "\"";
}

std::string QuotedNumber(std::int64_t number) {
  return "\"" + std::to_string(number) + "\"";
}

}  // namespace

VTemplate FormHTMLMenu(std::string_view name, std::span<const std::int32_t> values,
                       std::span<const std::string_view> names, std::int32_t current) {
  // Without values, the options are numbered 0 upward, one per name.
  const std::size_t count = values.empty() ? names.size() : values.size();
  // The first option whose value is at least current is selected; a current above every value
  // selects the last option.
  std::size_t selected = count == 0 ? 0 : count - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t value = values.empty() ? static_cast<std::int64_t>(i) : values[i];
    if (value >= current) {
      selected = i;
      break;
    }
  }
  std::string html = "<SELECT NAME=" + Quoted(name.substr(0, kNameMax)) + ">\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t value = values.empty() ? static_cast<std::int64_t>(i) : values[i];
    html += "<OPTION VALUE=" + QuotedNumber(value);
    if (i == selected) {
      html += " SELECTED";
    }
    html += ">\r\n";
    // Options beyond the names list are labelled with their number.
    html += i < names.size() ? EscapeHTML(names[i]) : std::to_string(value);
  }
  html += "</SELECT>\r\n";
  return VTemplate(std::move(html));
}

VTemplate FormLogMenuWithName(std::int32_t level, std::string_view name) {
  std::array<std::string_view, kLogLevelNames.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    names[i] = kLogLevelNames[i];
  }
  return FormHTMLMenu(name, {}, names, level);
}

VTemplate FormLogMenu(std::int32_t level) {
  return FormLogMenuWithName(level, "Log");
}

VTemplate FormHTMLSizeMenu(std::string_view name, std::int32_t value) {
  // A stored value that is not on the menu is offered as it is, in its place: saving the page
  // must not change it to the next size on the list.
  std::vector<std::int32_t> values(kSizeValues.begin(), kSizeValues.end());
  std::vector<std::string> names(kSizeNames.begin(), kSizeNames.end());
  // For example, 5000 is not listed, so "5000 bytes" is inserted before 10240 and the menu selects
  // it exactly.
  const auto place = std::lower_bound(values.begin(), values.end(), value);
  if (place == values.end() || *place != value) {
    names.insert(names.begin() + (place - values.begin()), std::to_string(value) + " bytes");
    values.insert(place, value);
  }
  const std::vector<std::string_view> views(names.begin(), names.end());
  return FormHTMLMenu(name, values, views, value);
}

VTemplate FormHTMLSelButton(std::string_view type, std::string_view name, std::int32_t value,
                            bool checked) {
  std::string html = "<INPUT TYPE=" + Quoted(type) + " NAME=" + Quoted(name.substr(0, kNameMax)) +
                     " VALUE=" + QuotedNumber(value);
  if (checked) {
    html += " CHECKED=\"true\"";
  }
  html += ">";
  return VTemplate(std::move(html));
}

VTemplate FormHTMLRadioButton(std::string_view name, std::int32_t value, bool checked) {
  return FormHTMLSelButton("radio", name, value, checked);
}

VTemplate FormHTMLCheckBox(std::string_view name, std::int32_t value, bool checked) {
  return FormHTMLSelButton("checkbox", name, value, checked);
}

VTemplate FormHTMLStringField(std::string_view name, std::string_view value, bool password,
                              int size, int maxLength) {
  std::string html = "<INPUT TYPE=" + Quoted(password ? "password" : "text") +
                     " NAME=" + Quoted(name.substr(0, kNameMax)) +
                     " VALUE=" + Quoted(password ? std::string_view() : value) +
                     " SIZE=" + QuotedNumber(size) + " MAXLENGTH=" + QuotedNumber(maxLength) + ">";
  return VTemplate(std::move(html));
}

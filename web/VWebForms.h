#pragma once
// The HTML form controls that page producers substitute into their page files: menus, check
// boxes, radio buttons and text fields. Every name and value is HTML-escaped (a stored
// setting may hold any text). Pure functions.

#include <cstdint>
#include <span>
#include <string_view>

#include "web/VTemplate.h"

// A menu. Option i has the value values[i] (or i without values) and shows names[i] (or its
// value without names). The first option whose value is at least `current` is selected, or
// the last one when none is.
VTemplate FormHTMLMenu(std::string_view name, std::span<const std::int32_t> values,
                       std::span<const std::string_view> names, std::int32_t current);
// The six log levels under `name` ("Log" by default).
VTemplate FormLogMenuWithName(std::int32_t level, std::string_view name);
VTemplate FormLogMenu(std::int32_t level);
// The message size menu, "Unlimited" (-1) to "1 Gbyte", with `value` added in its place when
// it is none of those.
VTemplate FormHTMLSizeMenu(std::string_view name, std::int32_t value);
VTemplate FormHTMLSelButton(std::string_view type, std::string_view name, std::int32_t value,
                            bool checked);
VTemplate FormHTMLRadioButton(std::string_view name, std::int32_t value, bool checked);
VTemplate FormHTMLCheckBox(std::string_view name, std::int32_t value, bool checked);
// A one-line text field (or a password field, which never shows a stored value).
VTemplate FormHTMLStringField(std::string_view name, std::string_view value, bool password,
                              int size, int maxLength);

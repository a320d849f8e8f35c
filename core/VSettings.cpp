/*
 * Keeps entries in a vector in insertion order, plus a map from key to vector position for
 * look-up. set, remove and clear keep the two in step.
 */
#include "core/VSettings.h"

VSettings::VSettings() = default;
// Copies keep index_ correct, because it holds positions rather than pointers.
VSettings::VSettings(const VSettings&) = default;
VSettings::VSettings(VSettings&&) noexcept = default;
VSettings& VSettings::operator=(const VSettings&) = default;
VSettings& VSettings::operator=(VSettings&&) noexcept = default;
VSettings::~VSettings() = default;

const VSettingsValue* VSettings::find(std::string_view key) const {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : &entries_[found->second].value;
}

VSettingsValue* VSettings::find(std::string_view key) {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : &entries_[found->second].value;
}

void VSettings::set(std::string_view key, VSettingsValue value) {
  if (VSettingsValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.push_back(Entry{std::string(key), std::move(value)});
  // The new entry is the last one, hence size() - 1.
  index_.emplace(std::string(key), entries_.size() - 1);
}

bool VSettings::remove(std::string_view key) {
  const auto found = index_.find(key);
  if (found == index_.end()) {
    return false;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(found->second));
  // Erasing shifts every later entry down one place, so the whole index is rebuilt from the new
  // positions.
  rebuildIndex();
  return true;
}

void VSettings::clear() {
  entries_.clear();
  index_.clear();
}

bool VSettings::operator==(const VSettings& other) const {
  // index_ is derived from entries_, so comparing entries alone covers key, value and order.
  return entries_ == other.entries_;
}

void VSettings::rebuildIndex() {
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    index_.emplace(entries_[i].key, i);
  }
}

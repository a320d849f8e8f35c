/*
 * Builds, in one pass over a header block, a map from each wanted lower-case name to the texts of
 * its fields in block order. Counts and "h=" picks are then answered from that map. The
 * constructor fills the lists; select() only reads them and keeps nothing between calls except the
 * work counter.
 */
#include "mailauth/VDKIMHeaderIndex.h"

#include <algorithm>

namespace {

// Lowers only ASCII A to Z; every other byte, UTF-8 included, stays as it is.
std::string Lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

}  // namespace

VDKIMHeaderIndex::VDKIMHeaderIndex(const std::vector<VHeaderField>& fields,
                                   const std::vector<std::string>& names) {
  std::size_t longest = 0;
  for (const std::string& name : names) {
    // try_emplace makes an empty list for each wanted name, so a wanted name absent from the block
    // is still found and counts 0. A name given twice keeps its one list.
    byName_.try_emplace(Lowered(name));
    longest = std::max(longest, name.size());
  }
  std::string lowered;
  for (const VHeaderField& field : fields) {
    ++work_;
    // A field name longer than every wanted name can match none of them, so it is skipped without
    // being lowered.
    if (field.name.size() > longest) {
      continue;
    }
    lowered = Lowered(field.name);
    const auto entry = byName_.find(lowered);
    if (entry != byName_.end()) {
      entry->second.push_back(field.text);
    }
  }
}

std::size_t VDKIMHeaderIndex::count(std::string_view name) const {
  const auto entry = byName_.find(Lowered(name));
  return entry == byName_.end() ? 0 : entry->second.size();
}

std::vector<std::string_view> VDKIMHeaderIndex::select(const std::vector<std::string>& names) {
  std::unordered_map<std::string, std::size_t> taken;  // per name: instances taken from the end
  std::vector<std::string_view> selected;
  for (const std::string& name : names) {
    ++work_;
    std::string lowered = Lowered(name);
    const auto entry = byName_.find(lowered);
    if (entry == byName_.end()) {
      continue;
    }
    // The count is per name and within this call only. With fields "To: a" then "To: b" and names
    // to,to,to, used becomes 1 and picks "To: b", then 2 and picks "To: a", then the third "to"
    // picks nothing.
    std::size_t& used = taken[std::move(lowered)];
    if (used < entry->second.size()) {
      ++used;
      selected.push_back(entry->second[entry->second.size() - used]);
    }
  }
  return selected;
}

#pragma once
// VDKIMHeaderIndex: where the fields of one header block stand, by name, for the names a
// message's DKIM signatures care about. Made in one pass over the block, so that picking the
// fields of every "h=" list costs one look-up per name however many fields the block has
// (a scan of the block per name is quadratic: a stranger's header of 30,000 fields against an
// "h=" of as many absent names). Pure; used by one thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mailauth/VDKIMCanon.h"

class VDKIMHeaderIndex {
 public:
  // Indexes those of `fields` whose names, in any case, are among `names`.
  VDKIMHeaderIndex(const std::vector<VHeaderField>& fields, const std::vector<std::string>& names);

  // How many fields bear `name` (any case); 0 for a name that was not indexed.
  std::size_t count(std::string_view name) const;
  // The field texts `names` picks, in its order: for each name the last instance not yet
  // taken (RFC 6376 5.4.2); a name with no instance left, or not indexed, picks nothing.
  std::vector<std::string_view> select(const std::vector<std::string>& names);
  // The work done so far: fields looked at while indexing, names looked up while selecting.
  std::size_t work() const { return work_; }

 private:
  std::unordered_map<std::string, std::vector<std::string_view>> byName_;  // lower-case names
  std::size_t work_ = 0;
};

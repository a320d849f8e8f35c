/*
 * Chooses a certificate entry for a requested server name and builds changed copies of the set.
 * find normalises the name, then scans every entry twice through LatestOf: first for an exact name
 * among the certificate's names, then for a covering wildcard, each time keeping the entry whose
 * notAfter is latest. with and without never alter the set they are called on. with drops any
 * entry of the same name and inserts the new one at its sorted place, keeping entries_ ordered by
 * info.name.
 */
#include "net/VTLSCertificateSet.h"

#include <algorithm>
#include <utility>

#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"

namespace {

constexpr std::string_view tWildcardPrefix = "*.";

// The entry among `entries` that ends last of those `accept` takes; null when none does.
template <typename Accept>
const VTLSCertificateSet::Entry* LatestOf(const std::vector<VTLSCertificateSet::Entry>& entries,
                                          Accept accept) {
  const VTLSCertificateSet::Entry* best = nullptr;
  for (const VTLSCertificateSet::Entry& entry : entries) {
    // The comparison is strict, so on equal notAfter the entry met first in the vector is kept.
    if (accept(entry) && (best == nullptr || entry.info.notAfter > best->info.notAfter)) {
      best = &entry;
    }
  }
  return best;
}

}  // namespace

std::string VTLSCertificateSet::NormalName(std::string_view name) {
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  return LowerCased(name);
}

bool VTLSCertificateSet::Covers(std::string_view pattern, std::string_view host) {
  if (pattern == host) {
    return true;
  }
  if (!pattern.starts_with(tWildcardPrefix) || host.starts_with(tWildcardPrefix)) {
    return false;
  }
  // "*.example.org" covers "a.example.org" but neither "example.org" nor "a.b.example.org".
  const std::size_t dot = host.find('.');
  // dot != 0 rejects a host beginning with an empty label such as ".example.org"; npos rejects a
  // single-label host.
  return dot != 0 && dot != std::string_view::npos &&
         host.substr(dot + 1) == pattern.substr(tWildcardPrefix.size());
}

bool VTLSCertificateSet::CoversAny(const std::vector<std::string>& names, std::string_view host) {
  return std::any_of(names.begin(), names.end(),
                     [host](const std::string& name) { return Covers(name, host); });
}

bool VTLSCertificateSet::IsCertificateName(std::string_view name) {
  if (name.ends_with('.')) {
    return false;  // kept and compared without it: one spelling per file name
  }
  if (name.starts_with(tWildcardPrefix)) {
    name.remove_prefix(tWildcardPrefix.size());
    // A wildcard for a whole top-level domain is not something a certificate may carry.
    if (name.find('.') == std::string_view::npos) {
      return false;
    }
  }
  return IsValidHostName(name);
}

const VTLSCertificateSet::Entry* VTLSCertificateSet::find(std::string_view serverName) const {
  const std::string host = NormalName(serverName);
  if (host.empty()) {
    return nullptr;
  }
  // An exact name wins even over a wildcard match that ends later.
  const Entry* exact = LatestOf(entries_, [&host](const Entry& entry) {
    return std::find(entry.info.names.begin(), entry.info.names.end(), host) !=
           entry.info.names.end();
  });
  if (exact != nullptr) {
    return exact;
  }
  return LatestOf(entries_,
                  [&host](const Entry& entry) { return CoversAny(entry.info.names, host); });
}

const VTLSCertificateSet::Entry* VTLSCertificateSet::named(std::string_view name) const {
  const std::string wanted = NormalName(name);
  for (const Entry& entry : entries_) {
    if (entry.info.name == wanted) {
      return &entry;
    }
  }
  return nullptr;
}

VTLSCertificateSet VTLSCertificateSet::with(Entry entry) const {
  // Removing first means an installed name never appears twice; lower_bound then finds the first
  // entry not less than the new name.
  VTLSCertificateSet copy = without(entry.info.name);
  const auto place = std::lower_bound(
      copy.entries_.begin(), copy.entries_.end(), entry.info.name,
      [](const Entry& existing, const std::string& name) { return existing.info.name < name; });
  copy.entries_.insert(place, std::move(entry));
  return copy;
}

VTLSCertificateSet VTLSCertificateSet::without(std::string_view name) const {
  VTLSCertificateSet copy;
  const std::string gone = NormalName(name);
  for (const Entry& entry : entries_) {
    if (entry.info.name != gone) {
      // Copying an entry copies its shared_ptr, so the old and new sets share ownership of the
      // same context.
      copy.entries_.push_back(entry);
    }
  }
  return copy;
}

#include "web/VPrefixCaller.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/VServer.h"

namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name begins with the prefix (ASCII case ignored) and the prefix ends where the name ends
// (final) or right before a "/" (not final).
bool Matches(std::string_view name, std::string_view prefix, bool final) {
  if (name.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(name[i]) != LowerAscii(prefix[i])) {
      return false;
    }
  }
  if (final) {
    return name.size() == prefix.size();
  }
  return name.size() > prefix.size() && name[prefix.size()] == '/';
}

}  // namespace

VPrefixCaller::VPrefixCaller() = default;

VPrefixCaller::~VPrefixCaller() {
  std::lock_guard<VLock> guard(lock_);
  if (!callers_.empty()) {
    ConsoleLine("Not all objectes are deregistered");
  }
}

void VPrefixCaller::insertObject(VWebProcessor* object, const char* prefix, bool final) {
  if (object == nullptr || prefix == nullptr) {
    return;
  }
  std::lock_guard<VLock> guard(lock_);
  callers_.push_back(prefixCaller{object, prefix, final});
}

void VPrefixCaller::removeObject(const VWebProcessor* object) {
  std::lock_guard<VLock> guard(lock_);
  std::erase_if(callers_, [object](const prefixCaller& entry) { return entry.object == object; });
}

VWebProcessor* VPrefixCaller::findObjectForString(std::string_view name) const {
  std::lock_guard<VLock> guard(lock_);
  // The newest entry wins, so a later registration can shadow an older one.
  for (auto it = callers_.rbegin(); it != callers_.rend(); ++it) {
    if (Matches(name, it->prefix, it->final)) {
      return it->object;
    }
  }
  return nullptr;
}

int VPrefixCaller::nCallers() const {
  std::lock_guard<VLock> guard(lock_);
  return static_cast<int>(callers_.size());
}

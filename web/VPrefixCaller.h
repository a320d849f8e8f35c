#pragma once
// VPrefixCaller: a page registry mapping web page names to the objects that produce them.
// Modules register and unregister on the main thread while HTTP session threads look pages up;
// the table is guarded by its own lock "prefix caller".
//
// The registry does not own what it holds: every registrant removes itself (removeObject)
// before it is destroyed. Destroying a registry that still holds entries writes
// "Not all objectes are deregistered" to the console.

#include <string_view>
#include <vector>

#include "core/VLock.h"

class VWebProcessor;

class VPrefixCaller {
 public:
  VPrefixCaller();
  ~VPrefixCaller();
  VPrefixCaller(const VPrefixCaller&) = delete;
  VPrefixCaller& operator=(const VPrefixCaller&) = delete;

  // Appends an entry. `prefix` is a constant text that must outlive the entry (not copied).
  // final = true: the prefix must match the whole name; false: it must be followed by "/".
  // The same object may be entered under several prefixes.
  void insertObject(VWebProcessor* object, const char* prefix, bool final);
  // Removes every entry of that object.
  void removeObject(const VWebProcessor* object);
  // The most recently inserted entry whose prefix matches `name` (ASCII letter case ignored),
  // or nullptr. The object is not owned by the caller.
  VWebProcessor* findObjectForString(std::string_view name) const;
  int nCallers() const;

 private:
  struct prefixCaller {
    VWebProcessor* object;  // not owned; removes itself before it goes away
    const char* prefix;     // constant text, not copied
    bool final;
  };

  mutable VLock lock_{"prefix caller"};
  std::vector<prefixCaller> callers_;  // guarded by lock_
};

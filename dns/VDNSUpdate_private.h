#pragma once
// Shared by VDNSUpdate's own files only.

#include <mutex>
#include <optional>
#include <string>

#include "dns/VDNSUpdate.h"
#include "dns/VTSIG.h"

struct VDNSUpdate::Config {
  std::mutex mutex;             // a leaf: guards settings
  VDNSUpdateSettings settings;  // guarded by mutex
};

// The key updates are signed with: the key file's key named by the settings (or its only key),
// with the settings' algorithm or the one the file names. None when no key file is set.
// Errors name the file and what is wrong with it or with the settings, never the secret.
VResult<std::optional<VTSIGKey>> LoadDNSUpdateKey(const VDNSUpdateSettings& settings);

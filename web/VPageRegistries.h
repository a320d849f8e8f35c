#pragma once
// The four page registries of the administration realms "Settings", "Monitor", "Accounts" and
// "Master". Created and released by the start-up and shutdown code on the main thread; null
// outside the server's lifetime (and in unit tests unless a test creates them).

#include <memory>

#include "web/VPrefixCaller.h"

extern std::unique_ptr<VPrefixCaller> WebSettingsProcessors;
extern std::unique_ptr<VPrefixCaller> WebMonitorProcessors;
extern std::unique_ptr<VPrefixCaller> WebAccountsProcessors;
extern std::unique_ptr<VPrefixCaller> WebMasterProcessors;
// Creates them in the order Settings, Monitor, Accounts, Master.
void CreatePageRegistries();
// Releases them in the order Master, Accounts, Monitor, Settings.
void ReleasePageRegistries();

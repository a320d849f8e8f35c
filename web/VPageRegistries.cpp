#include "web/VPageRegistries.h"

std::unique_ptr<VPrefixCaller> WebSettingsProcessors;
std::unique_ptr<VPrefixCaller> WebMonitorProcessors;
std::unique_ptr<VPrefixCaller> WebAccountsProcessors;
std::unique_ptr<VPrefixCaller> WebMasterProcessors;

void CreatePageRegistries() {
  WebSettingsProcessors = std::make_unique<VPrefixCaller>();
  WebMonitorProcessors = std::make_unique<VPrefixCaller>();
  WebAccountsProcessors = std::make_unique<VPrefixCaller>();
  WebMasterProcessors = std::make_unique<VPrefixCaller>();
}

void ReleasePageRegistries() {
  WebMasterProcessors.reset();
  WebAccountsProcessors.reset();
  WebMonitorProcessors.reset();
  WebSettingsProcessors.reset();
}

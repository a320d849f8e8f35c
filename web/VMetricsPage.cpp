#include "web/VMetricsPage.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "core/VMetrics.h"
#include "core/VModule.h"
#include "core/VTrafficHistory.h"
#include "queue/VMessage.h"

namespace {

VMetrics::Gauges CurrentGauges() {
  VMetrics::Gauges gauges;
  std::uint32_t oldest = std::numeric_limits<std::uint32_t>::max();
  VMessage::forEachMessage(
      [&oldest](const VMessage& message) { oldest = std::min(oldest, message.createDate()); });
  // Messages beyond the memory limit wait as files only: they count, though not visited.
  gauges.queueLength = static_cast<std::int64_t>(VMessage::queuedMessageCount());
  if (oldest != std::numeric_limits<std::uint32_t>::max()) {
    const std::int64_t now = std::time(nullptr);
    gauges.oldestAgeSeconds = std::max<std::int64_t>(0, now - oldest);
  }
  // Each module with listeners fills its own protocol's slot.
  for (VModule* module : VModule::Modules()) {
    module->countOpenSessions(gauges);
  }
  return gauges;
}

}  // namespace

std::string MetricsPage() {
  return VMetrics::Exposition(CurrentGauges());
}

void SampleTraffic() {
  VTrafficHistory::Shared().record(std::time(nullptr), VMetrics::CurrentTotals(), CurrentGauges());
}

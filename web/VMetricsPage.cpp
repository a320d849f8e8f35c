#include "web/VMetricsPage.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "access/VAccessModule.h"
#include "core/VMetrics.h"
#include "core/VModule.h"
#include "core/VTrafficHistory.h"
#include "queue/VMessage.h"
#include "smtp/VSMTP.h"
#include "web/VHTTP.h"

namespace {

std::int64_t Busy(VListener& listener) {
  return listener.dispatcher().busyCount();
}

std::int64_t Busy(VListener* listener) {
  return listener == nullptr ? 0 : Busy(*listener);
}

void CountSessions(VMetrics::Gauges& gauges) {
  auto slot = [&gauges](VMetricProtocol protocol) -> std::int64_t& {
    return gauges.openSessions[static_cast<int>(protocol)];
  };
  for (VModule* module : VModule::Modules()) {
    const std::string_view name = module->name();
    // Every listener of the protocol counts: the TLS ports' sessions are sessions too.
    if (auto* smtp = dynamic_cast<VSMTP*>(module)) {
      slot(VMetricProtocol::kSMTP) = Busy(smtp->listener()) + Busy(smtp->submissionListener()) +
                                     Busy(smtp->submissionsListener());
    } else if (auto* http = dynamic_cast<VHTTP*>(module)) {
      slot(VMetricProtocol::kHTTP) = Busy(http->adminListener()) + Busy(http->userListener()) +
                                     Busy(http->adminTLSListener()) + Busy(http->userTLSListener());
    } else if (auto* access = dynamic_cast<VAccessModule*>(module)) {
      const VMetricProtocol protocol = name == "POP"    ? VMetricProtocol::kPOP
                                       : name == "IMAP" ? VMetricProtocol::kIMAP
                                                        : VMetricProtocol::kPWD;
      slot(protocol) = Busy(access->listener()) + Busy(access->tlsListener());
    }
  }
}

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
  CountSessions(gauges);
  return gauges;
}

}  // namespace

std::string MetricsPage() {
  return VMetrics::Exposition(CurrentGauges());
}

void SampleTraffic() {
  VTrafficHistory::Shared().record(std::time(nullptr), VMetrics::CurrentTotals(), CurrentGauges());
}

#include "web/VMetricsPage.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "core/VMetrics.h"
#include "core/VModule.h"
#include "core/VTrafficHistory.h"
#include "net/VTLSCertificates.h"
#include "queue/VMessage.h"
#include "web/VHealthPages.h"

VMetrics::Gauges CurrentMetricGauges() {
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

namespace {

// A label value with the three characters the text format escapes.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One sample per certificate served: when it ends, for an alert well before it does. The
// source tells the default certificate from one of the same name in Settings/Certificates.
std::string CertificateExpiries() {
  const std::vector<VCertificateInfo> certificates = VTLSCertificates::Certificates();
  if (certificates.empty()) {
    return "";
  }
  std::string out =
      "# HELP zelmora_tls_certificate_expiry_seconds Unix time at which the TLS certificate "
      "ends.\n"
      "# TYPE zelmora_tls_certificate_expiry_seconds gauge\n";
  for (const VCertificateInfo& info : certificates) {
    out += "zelmora_tls_certificate_expiry_seconds{name=\"" + LabelValue(info.name) +
           "\",source=\"" + LabelValue(CertificateSourceName(info.source)) + "\"} " +
           std::to_string(static_cast<long long>(info.notAfter)) + "\n";
  }
  return out;
}

}  // namespace

std::string MetricsPage() {
  // The queue is walked once for both.
  const VMetrics::Gauges gauges = CurrentMetricGauges();
  return VMetrics::Exposition(gauges) + CertificateExpiries() +
         HealthMetricsText(CurrentHealthFigures(gauges));
}

void SampleTraffic() {
  VTrafficHistory::Shared().record(std::time(nullptr), VMetrics::CurrentTotals(),
                                   CurrentMetricGauges());
}

// "VAdminCommand (DNS publication)": the records the server keeps current published now, and the
// DKIM rotation's state and steps.

#include "admin/VAdminCommand.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <ostream>

#include "accounts/VDKIMRotation.h"
#include "accounts/VDNSPublisher.h"
#include "accounts/VDomain.h"
#include "core/VServer.h"
#include "dns/VDNR.h"

namespace {

std::shared_ptr<VDomain> DomainNamed(const std::string& name) {
  return name == "*" ? VDomain::MainDomain() : VDomain::FindDomain(name);
}

// Seconds since 1970, or YYYY-MM-DDTHH:MM:SSZ (UTC).
std::optional<std::int64_t> ParseTime(std::string_view text) {
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error == std::errc() && end == text.data() + text.size() && seconds >= 0) {
    return seconds;
  }
  std::tm utc{};
  const std::string copy(text);
  const char* rest = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (rest == nullptr || *rest != '\0') {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(timegm(&utc));
}

std::int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int VAdminCommand::publishDNS(const std::vector<std::string>& args) {
  VDNSPublishRequest request;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--spf") {
      request.spf = true;
    } else if (args[i] == "--dmarc") {
      request.dmarc = true;
    } else {
      return refuseCommandLine("dns-publish: unknown option: " + args[i]);
    }
  }
  const std::shared_ptr<VDomain> domain = DomainNamed(args[0]);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  useStoredSettings();
  if (!useStoredUpdateSettings()) {
    return kFailed;
  }
  const bool ownResolver = startOwnResolver();
  const VResult<std::string> published = VDNSPublisher::PublishDomain(*domain, request);
  if (ownResolver) {
    VDNR::close();
  }
  if (!published.ok()) {
    err_ << published.status().text();
    return kFailed;
  }
  out_ << published.value();
  return kOK;
}

int VAdminCommand::rotateDKIM(const std::vector<std::string>& args) {
  const std::string action = args.size() > 1 ? args[1] : "status";
  std::int64_t now = SecondsNow();
  if (action == "step" && args.size() == 4 && args[2] == "--now") {
    const std::optional<std::int64_t> given = ParseTime(args[3]);
    if (!given) {
      return refuseValue("--now takes seconds since 1970 or YYYY-MM-DDTHH:MM:SSZ, not " + args[3]);
    }
    now = *given;
  } else if (!((action == "step" || action == "status") && args.size() <= 2)) {
    return refuseCommandLine("dkim-rotation DOMAIN [status] | dkim-rotation DOMAIN step [--now T]");
  }
  const std::shared_ptr<VDomain> domain = DomainNamed(args[0]);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  if (action == "status") {
    out_ << DKIMRotationStatus(*domain, now);
    return kOK;
  }
  useStoredSettings();
  if (!useStoredUpdateSettings()) {
    return kFailed;
  }
  const bool ownResolver = startOwnResolver();
  const VResult<std::string> step = RunDKIMRotationStep(*domain, now);
  if (ownResolver) {
    VDNR::close();
  }
  if (!step.ok()) {
    return fail(step.status().text());
  }
  out_ << step.value() << "\n";
  return kOK;
}

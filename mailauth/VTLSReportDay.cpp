// Counting one day's TLS results per domain and policy, within the bounds.

#include "mailauth/VTLSReportDay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

std::string Limited(std::string_view text) {
  std::string out(text.substr(0, VTLSReportDay::kTextMax));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';  // a detail stays one line in files and reports
    }
  }
  return out;
}

std::string AddressText(const VIPAddress& address) {
  return address.isUnspecified() ? std::string() : address.text();
}

void AddGroup(VTLSPolicyCounts& policy, const VTLSFailureGroup& group, std::uint64_t count) {
  auto it = policy.failureGroups.find(group);
  if (it != policy.failureGroups.end()) {
    it->second += count;
  } else if (policy.failureGroups.size() < VTLSReportDay::kFailureGroupsMax) {
    policy.failureGroups.emplace(group, count);
  }
}

void AddMXHost(VTLSPolicyCounts& policy, const std::string& host) {
  if (!host.empty() && policy.mxHosts.size() < VTLSReportDay::kMXHostsMax) {
    policy.mxHosts.insert(host);
  }
}

}  // namespace

std::string VTLSReportDay::DayOf(std::int64_t seconds) {
  const std::chrono::sys_days days = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  const std::chrono::year_month_day date(days);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::optional<std::int64_t> VTLSReportDay::DayStart(std::string_view day) {
  int year = 0;
  unsigned month = 0;
  unsigned dayOfMonth = 0;
  char extra = 0;
  if (day.size() != 10 || std::sscanf(std::string(day).c_str(), "%4d-%2u-%2u%c", &year, &month,
                                      &dayOfMonth, &extra) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(dayOfMonth)};
  if (!date.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date).time_since_epoch() / std::chrono::seconds(1);
}

VTLSPolicyCounts* VTLSReportDay::policyFor(const VTLSSessionResult& result) {
  auto domain = domains_.find(result.policyDomain);
  if (domain == domains_.end()) {
    if (domains_.size() >= kDomainsMax) {
      return nullptr;
    }
    domain = domains_.emplace(result.policyDomain, Policies()).first;
  }
  std::vector<std::string> strings;
  for (const std::string& line : result.policyStrings) {
    strings.push_back(Limited(line));
  }
  Policies& policies = domain->second;
  auto same = std::find_if(policies.begin(), policies.end(), [&](const VTLSPolicyCounts& policy) {
    return policy.type == result.policyType && policy.strings == strings;
  });
  if (same != policies.end()) {
    return &*same;
  }
  if (policies.size() >= kPoliciesMax) {
    return nullptr;
  }
  policies.push_back(VTLSPolicyCounts{result.policyType, std::move(strings), {}, 0, 0, {}});
  return &policies.back();
}

bool VTLSReportDay::add(const VTLSSessionResult& result) {
  if (result.policyDomain.empty()) {
    return false;
  }
  VTLSPolicyCounts* policy = policyFor(result);
  if (policy == nullptr) {
    return false;
  }
  AddMXHost(*policy, Limited(result.mxHost));
  if (result.result == VTLSResultType::kSuccess) {
    ++policy->successes;
    return true;
  }
  ++policy->failures;
  AddGroup(*policy,
           VTLSFailureGroup{result.result, AddressText(result.sendingAddress),
                            AddressText(result.receivingAddress), Limited(result.mxHost),
                            Limited(result.receivingHelo), Limited(result.failureDetail)},
           1);
  return true;
}

void VTLSReportDay::merge(const VTLSReportDay& other) {
  for (const auto& [name, policies] : other.domains_) {
    for (const VTLSPolicyCounts& theirs : policies) {
      VTLSSessionResult probe;
      probe.policyDomain = name;
      probe.policyType = theirs.type;
      probe.policyStrings = theirs.strings;
      VTLSPolicyCounts* ours = policyFor(probe);
      if (ours == nullptr) {
        continue;
      }
      ours->successes += theirs.successes;
      ours->failures += theirs.failures;
      for (const std::string& host : theirs.mxHosts) {
        AddMXHost(*ours, host);
      }
      for (const auto& [group, count] : theirs.failureGroups) {
        AddGroup(*ours, group, count);
      }
    }
  }
}

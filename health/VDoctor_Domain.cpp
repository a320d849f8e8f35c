// The doctor's checks of one domain: MX, SPF (by the server's own SPF engine), DKIM, DMARC, and
// the MTA-STS and TLS-RPT records when the domain uses them (by dns-check's comparisons).

#include "health/VDoctor.h"

#include <algorithm>

#include "mailauth/VDMARCRecord.h"

namespace {

VDoctorLine Line(VDoctorStatus status, std::string check, std::string text) {
  return {status, std::move(check), std::move(text)};
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    out += (out.empty() ? "" : ", ") + (text.empty() ? std::string("\".\"") : text);
  }
  return out;
}

bool NoSuchName(const VStatus& status) {
  return status.text() == VSPFCheck::kNoSuchName;
}

VDNSRecord RecordOfKind(const VDomainDNSFacts& facts, VDNSRecordKind kind) {
  for (VDNSRecord& record : DomainDNSRecords(facts)) {
    if (record.kind == kind) {
      return record;
    }
  }
  return {};
}

std::string Publish(const VDNSRecord& record) {
  return "publish " + ZoneFileLine(record);
}

// The SPF engine's TXT answers in dns-check's shape: a name that does not exist has none.
VResult<std::vector<std::string>> TXTRecords(VDoctorWorld& world, const std::string& name) {
  VResult<std::vector<std::string>> found = world.ask(VSPFCheck::QueryType::kTXT, name);
  if (!found.ok() && NoSuchName(found.status())) {
    return std::vector<std::string>{};
  }
  return found;
}

// A record the domain uses only by choice (MTA-STS, TLS-RPT), judged as dns-check does.
VDoctorLine CheckOptionalRecord(const VDomainDNSFacts& facts, VDNSRecordKind kind,
                                const std::string& check, VDoctorWorld& world) {
  const VDNSRecord expected = RecordOfKind(facts, kind);
  const VDNSCheckResult result = CompareTXTRecords(expected, TXTRecords(world, expected.name));
  if (result.state == VDNSCheckState::kOK) {
    return Line(VDoctorStatus::kOK, check, expected.name + " is published as proposed");
  }
  return Line(VDoctorStatus::kFail, check,
              expected.name + " is " + std::string(DNSCheckStateText(result.state)) + " (" +
                  result.found + "): " + Publish(expected));
}

VDoctorLine CheckMTASTSPolicyFetch(const VDoctorDomainFacts& facts, VDoctorWorld& world) {
  const std::string url = "https://mta-sts." + facts.dns.domain + "/.well-known/mta-sts.txt";
  const VDNSCheckResult result = world.mtaSTSPolicy(facts.dns.domain, facts.mtaSTSPolicy);
  if (result.state == VDNSCheckState::kOK) {
    return Line(VDoctorStatus::kOK, "MTA-STS", url + " serves the policy");
  }
  return Line(VDoctorStatus::kFail, "MTA-STS",
              url + " is " + std::string(DNSCheckStateText(result.state)) + " (" + result.found +
                  "): senders read the policy there; point mta-sts." + facts.dns.domain +
                  " at this server with a certificate naming it");
}

}  // namespace

VDoctorLine CheckMX(const VDomainDNSFacts& facts, VDoctorWorld& world) {
  const VDNSRecord expected = RecordOfKind(facts, VDNSRecordKind::kMX);
  const VResult<std::vector<std::string>> found =
      world.ask(VSPFCheck::QueryType::kMX, facts.domain);
  if (!found.ok() && !NoSuchName(found.status())) {
    return Line(VDoctorStatus::kWarn, "MX",
                "cannot look up the MX records of " + facts.domain + " (" + found.status().text() +
                    "): check again later");
  }
  if (!found.ok() || found.value().empty()) {
    return Line(VDoctorStatus::kFail, "MX",
                facts.domain + " has no MX record: " + Publish(expected));
  }
  const std::vector<std::string>& hosts = found.value();
  if (std::any_of(hosts.begin(), hosts.end(), [&facts](const std::string& host) {
        return SameHostName(facts.hostName, host);
      })) {
    return Line(VDoctorStatus::kOK, "MX", facts.domain + " has the MX record " + facts.hostName);
  }
  return Line(VDoctorStatus::kFail, "MX",
              "the MX records of " + facts.domain + " name " + Joined(hosts) +
                  ", not this server: " + Publish(expected));
}

VDoctorLine CheckSPF(const VDomainDNSFacts& facts, VDoctorWorld& world) {
  const VDNSRecord expected = RecordOfKind(facts, VDNSRecordKind::kSPF);
  const std::optional<VIPAddress> address = VIPAddress::Parse(facts.publicAddress);
  if (!address) {
    return Line(VDoctorStatus::kWarn, "SPF",
                "cannot check the SPF record of " + facts.domain + " without PublicAddress");
  }
  // The server's own engine, includes and all, on the same answers as every other check.
  VSPFCheck check([&world](VSPFCheck::QueryType type,
                           const std::string& name) { return world.ask(type, name); },
                  facts.hostName);
  const VSPFCheck::Verdict verdict =
      check.checkHost(address->text(), facts.domain, "postmaster@" + facts.domain, facts.hostName);
  const std::string result = VSPFCheck::ResultName(verdict.result);
  const std::string ip = address->text();
  switch (verdict.result) {
    case VSPFResult::kPass:
      return Line(VDoctorStatus::kOK, "SPF", "the SPF record of " + facts.domain + " allows " + ip);
    case VSPFResult::kTempError:
      return Line(VDoctorStatus::kWarn, "SPF",
                  "cannot evaluate the SPF record of " + facts.domain + " (" + verdict.reason +
                      "): check again later");
    case VSPFResult::kNone:
      return Line(VDoctorStatus::kFail, "SPF",
                  facts.domain + " has no SPF record: " + Publish(expected));
    case VSPFResult::kPermError:
      return Line(VDoctorStatus::kFail, "SPF",
                  "the SPF record of " + facts.domain + " is broken (" + verdict.reason +
                      "): " + Publish(expected));
    case VSPFResult::kFail:
    case VSPFResult::kSoftFail:
    case VSPFResult::kNeutral:
      break;
  }
  const std::string mechanism = (address->isIPv6() ? "ip6:" : "ip4:") + ip;
  return Line(VDoctorStatus::kFail, "SPF",
              "the SPF record of " + facts.domain + " does not allow " + ip + " (" + result + ": " +
                  verdict.reason + "): add " + mechanism + " to it");
}

std::vector<VDoctorLine> CheckDKIM(const VDomainDNSFacts& facts, VDoctorWorld& world) {
  if (facts.dkim.empty()) {
    return {Line(VDoctorStatus::kFail, "DKIM",
                 facts.domain +
                     " signs with no DKIM key: make one with zelmora-admin "
                     "dkim-keygen " +
                     facts.domain + " and publish its record")};
  }
  std::vector<VDoctorLine> lines;
  for (const VDKIMPublication& key : facts.dkim) {
    if (key.retiring) {
      continue;  // an old key kept a while after a rotation: whether it is still out is no fault
    }
    const VDNSRecord expected = DKIMRecord(facts.domain, key.selector, key.record);
    const std::string fix = ": publish the record for " + expected.name +
                            " that zelmora-admin dns-records " + facts.domain + " prints";
    if (key.record.empty()) {
      lines.push_back(Line(VDoctorStatus::kFail, "DKIM",
                           "the selector " + key.selector +
                               " has no usable key: make one with "
                               "zelmora-admin dkim-keygen " +
                               facts.domain));
      continue;
    }
    const VDNSCheckResult result = CompareTXTRecords(expected, TXTRecords(world, expected.name));
    if (key.next) {
      // A rotation's next key does not sign yet: the rotation waits for its record.
      lines.push_back(result.state == VDNSCheckState::kOK
                          ? Line(VDoctorStatus::kOK, "DKIM",
                                 expected.name + " publishes the next key of the rotation")
                          : Line(VDoctorStatus::kWarn, "DKIM",
                                 expected.name + " does not publish the next key yet, so the " +
                                     "rotation cannot switch to it" + fix));
      continue;
    }
    if (result.state == VDNSCheckState::kOK) {
      lines.push_back(
          Line(VDoctorStatus::kOK, "DKIM", expected.name + " publishes the key in use"));
    } else if (result.state == VDNSCheckState::kMissing) {
      lines.push_back(
          Line(VDoctorStatus::kFail, "DKIM", expected.name + " is not published" + fix));
    } else {
      lines.push_back(Line(VDoctorStatus::kFail, "DKIM",
                           expected.name + " publishes another key than the one signing" + fix));
    }
  }
  return lines;
}

VDoctorLine CheckDMARC(const VDomainDNSFacts& facts, VDoctorWorld& world) {
  const VDNSRecord expected = RecordOfKind(facts, VDNSRecordKind::kDMARC);
  const VResult<std::vector<std::string>> found = TXTRecords(world, expected.name);
  if (!found.ok()) {
    return Line(
        VDoctorStatus::kWarn, "DMARC",
        "cannot look up " + expected.name + " (" + found.status().text() + "): check again later");
  }
  std::vector<std::string> records;
  std::copy_if(found.value().begin(), found.value().end(), std::back_inserter(records),
               [](const std::string& text) { return VDMARCRecord::IsDMARCRecord(text); });
  if (records.empty()) {
    return Line(VDoctorStatus::kFail, "DMARC",
                facts.domain + " has no DMARC record: " + Publish(expected));
  }
  if (records.size() > 1) {
    return Line(VDoctorStatus::kFail, "DMARC",
                expected.name + " has " + std::to_string(records.size()) +
                    " DMARC records, so receivers apply none: keep one");
  }
  const VResult<VDMARCRecord> record = VDMARCRecord::Parse(records.front());
  if (!record.ok()) {
    return Line(VDoctorStatus::kFail, "DMARC",
                "the DMARC record of " + facts.domain + " is broken (" + record.status().text() +
                    "): " + Publish(expected));
  }
  if (record.value().policy == VDMARCPolicy::kNone) {
    return Line(VDoctorStatus::kWarn, "DMARC",
                "the DMARC policy of " + facts.domain +
                    " is p=none, so forged mail in its name is delivered: move to p=quarantine "
                    "once the reports show your own mail passing");
  }
  return Line(
      VDoctorStatus::kOK, "DMARC",
      "the DMARC policy of " + facts.domain + " is p=" + DMARCPolicyName(record.value().policy));
}

std::vector<VDoctorLine> CheckDomainHealth(const VDoctorDomainFacts& facts, VDoctorWorld& world) {
  using Lines = std::vector<VDoctorLine>;
  const VDomainDNSFacts& dns = facts.dns;
  std::vector<VDoctorWorld::Task> tasks;
  tasks.push_back([&] { return Lines{CheckMX(dns, world)}; });
  tasks.push_back([&] { return Lines{CheckSPF(dns, world)}; });
  tasks.push_back([&] { return CheckDKIM(dns, world); });
  tasks.push_back([&] { return Lines{CheckDMARC(dns, world)}; });
  if (!dns.mtaSTSPolicyId.empty()) {
    tasks.push_back(
        [&] { return Lines{CheckOptionalRecord(dns, VDNSRecordKind::kMTASTS, "MTA-STS", world)}; });
    if (!facts.mtaSTSPolicy.empty()) {
      tasks.push_back([&] { return Lines{CheckMTASTSPolicyFetch(facts, world)}; });
    }
  }
  if (!dns.tlsReportAddress.empty()) {
    tasks.push_back(
        [&] { return Lines{CheckOptionalRecord(dns, VDNSRecordKind::kTLSRPT, "TLS-RPT", world)}; });
  }
  return world.runAll(tasks);
}

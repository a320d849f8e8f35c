// The doctor's checks of the server itself: the host name's addresses, the reverse DNS of the
// public address, the host's TLSA records, the certificate, the block lists and port 25.

#include "health/VDoctor.h"

#include <algorithm>

namespace {

constexpr std::time_t kDaySeconds = 24 * 3600;

VDoctorLine Line(VDoctorStatus status, std::string check, std::string text) {
  return {status, std::move(check), std::move(text)};
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    out += (out.empty() ? "" : ", ") + text;
  }
  return out;
}

VSPFCheck::QueryType AddressType(const VIPAddress& address) {
  return address.isIPv6() ? VSPFCheck::QueryType::kAAAA : VSPFCheck::QueryType::kA;
}

std::string AddressRecordLine(const std::string& host, const VIPAddress& address) {
  return host + ". " + (address.isIPv6() ? "AAAA " : "A ") + address.text();
}

bool NamesAddress(const std::vector<std::string>& texts, const VIPAddress& address) {
  return std::any_of(texts.begin(), texts.end(), [&address](const std::string& text) {
    const std::optional<VIPAddress> parsed = VIPAddress::Parse(text);
    return parsed && *parsed == address;
  });
}

bool NoSuchName(const VStatus& status) {
  return status.text() == VSPFCheck::kNoSuchName;
}

// The certificate a client asking for `host` gets: one naming it exactly, then a wildcard,
// else the default one (as VTLSCertificateSet chooses).
const VCertificateInfo* ServedCertificate(const std::vector<VCertificateInfo>& certificates,
                                          const std::string& host) {
  const VCertificateInfo* wildcard = nullptr;
  const VCertificateInfo* fallback = nullptr;
  for (const VCertificateInfo& info : certificates) {
    if (info.isDefault) {
      fallback = &info;
      continue;
    }
    if (SameHostName(info.name, host)) {
      return &info;
    }
    if (wildcard == nullptr && CertificateNameCovers(info.name, host)) {
      wildcard = &info;
    }
  }
  return wildcard != nullptr ? wildcard : fallback;
}

}  // namespace

VDoctorLine CheckHostAddress(const VDoctorServerFacts& facts, VDoctorWorld& world) {
  const std::optional<VIPAddress> address = VIPAddress::Parse(facts.publicAddress);
  if (!address) {
    return Line(VDoctorStatus::kWarn, "ADDRESS",
                "PublicAddress is not set: set it (Settings > General) to the address the "
                "Internet sees, so that the PTR, SPF and block list checks can run");
  }
  const std::string kind = address->isIPv6() ? "AAAA" : "A";
  const VResult<std::vector<std::string>> found = world.ask(AddressType(*address), facts.hostName);
  if (!found.ok() && !NoSuchName(found.status())) {
    return Line(
        VDoctorStatus::kWarn, "ADDRESS",
        "cannot look up " + facts.hostName + " (" + found.status().text() + "): check again later");
  }
  if (!found.ok() || found.value().empty()) {
    return Line(VDoctorStatus::kFail, "ADDRESS",
                facts.hostName + " has no " + kind + " record: publish " +
                    AddressRecordLine(facts.hostName, *address));
  }
  if (!NamesAddress(found.value(), *address)) {
    return Line(VDoctorStatus::kFail, "ADDRESS",
                facts.hostName + " resolves to " + Joined(found.value()) +
                    ", not to the public address " + address->text() + ": publish " +
                    AddressRecordLine(facts.hostName, *address) + " or correct PublicAddress");
  }
  return Line(VDoctorStatus::kOK, "ADDRESS",
              facts.hostName + " has the " + kind + " record " + address->text());
}

VDoctorLine CheckReverseDNS(const VDoctorServerFacts& facts, VDoctorWorld& world) {
  const VIPAddress address = VIPAddress::Parse(facts.publicAddress).value_or(VIPAddress());
  const std::string ip = address.text();
  const std::string fix = ": ask your hosting provider to set it to " + facts.hostName;
  const VResult<std::vector<std::string>> names =
      world.ask(VSPFCheck::QueryType::kPTR, address.reverseName());
  if (!names.ok() && !NoSuchName(names.status())) {
    return Line(VDoctorStatus::kWarn, "PTR",
                "cannot look up the PTR record of " + ip + " (" + names.status().text() +
                    "): check again later");
  }
  if (!names.ok() || names.value().empty()) {
    return Line(VDoctorStatus::kFail, "PTR", ip + " has no PTR record" + fix);
  }
  const bool namesHost =
      std::any_of(names.value().begin(), names.value().end(),
                  [&facts](const std::string& name) { return SameHostName(facts.hostName, name); });
  if (!namesHost) {
    return Line(VDoctorStatus::kFail, "PTR",
                "the PTR record of " + ip + " names " + Joined(names.value()) + ", not " +
                    facts.hostName + fix);
  }
  // Forward-confirmed: receivers trust the name only when it leads back to the address.
  const VResult<std::vector<std::string>> back = world.ask(AddressType(address), facts.hostName);
  if (!back.ok() && !NoSuchName(back.status())) {
    return Line(
        VDoctorStatus::kWarn, "PTR",
        "cannot look up " + facts.hostName + " (" + back.status().text() + "): check again later");
  }
  if (!back.ok() || !NamesAddress(back.value(), address)) {
    return Line(VDoctorStatus::kFail, "PTR",
                "the PTR record of " + ip + " names " + facts.hostName +
                    ", which does not resolve back to " + ip + ": publish " +
                    AddressRecordLine(facts.hostName, address));
  }
  return Line(VDoctorStatus::kOK, "PTR",
              ip + " has the PTR record " + facts.hostName + ", which resolves back to it");
}

std::vector<VDoctorLine> CheckHostTLSA(const VDoctorServerFacts& facts, VDoctorWorld& world) {
  const std::string name = MailTLSAName(facts.hostName);
  const VResult<VPublishedTLSA> found = world.tlsa(name);
  if (!found.ok()) {
    return {Line(VDoctorStatus::kWarn, "TLSA",
                 "cannot look up " + name + " (" + found.status().text() + "): check again later")};
  }
  // No TLSA records: DANE is not used, and nothing can be inconsistent.
  if (found.value().records.empty()) {
    return {};
  }
  if (facts.hostKey.empty()) {
    return {Line(VDoctorStatus::kWarn, "TLSA",
                 name + " has TLSA records but the served key is unknown: check them with "
                        "zelmora-admin dns-check")};
  }
  VDNSRecord expected;
  expected.kind = VDNSRecordKind::kTLSA;
  expected.name = name;
  expected.type = "TLSA";
  expected.value = TLSARecordData(facts.hostKey);
  const VDNSCheckResult result = CompareTLSARecords(expected, found);
  if (result.state == VDNSCheckState::kOK) {
    return {Line(VDoctorStatus::kOK, "TLSA", name + " names the served key")};
  }
  return {Line(VDoctorStatus::kFail, "TLSA",
               name + " does not name the served key (" + result.found +
                   "), so senders that check DANE will not deliver: publish " + name + ". TLSA " +
                   expected.value)};
}

VDoctorLine CheckCertificate(const VDoctorServerFacts& facts) {
  const VCertificateInfo* info = ServedCertificate(facts.certificates, facts.hostName);
  if (info == nullptr) {
    return Line(VDoctorStatus::kFail, "CERT",
                "no certificate is served for " + facts.hostName +
                    ": install one (Settings > General, or ACME)");
  }
  const bool covers = std::any_of(
      info->names.begin(), info->names.end(),
      [&facts](const std::string& name) { return CertificateNameCovers(name, facts.hostName); });
  if (!covers) {
    return Line(VDoctorStatus::kFail, "CERT",
                "the certificate " + info->name + " does not name " + facts.hostName +
                    ": get one that does (ACME does it for MailHostName)");
  }
  const std::string until = VTLSCertificates::TimeText(info->notAfter);
  if (info->notAfter <= facts.now) {
    return Line(VDoctorStatus::kFail, "CERT",
                "the certificate for " + facts.hostName + " expired " + until +
                    ": renew it (zelmora-admin certificates shows its source)");
  }
  if (info->notBefore > facts.now) {
    return Line(VDoctorStatus::kFail, "CERT",
                "the certificate for " + facts.hostName + " is not valid before " +
                    VTLSCertificates::TimeText(info->notBefore) + ": check the clock");
  }
  const std::time_t daysLeft = (info->notAfter - facts.now) / kDaySeconds;
  if (info->notAfter - facts.now < VTLSCertificates::kExpiryWarningDays * kDaySeconds) {
    return Line(VDoctorStatus::kWarn, "CERT",
                "the certificate for " + facts.hostName + " ends " + until + " (" +
                    std::to_string(daysLeft) + " days): renew it now");
  }
  if (info->source == VCertificateSource::kSelfSigned) {
    return Line(VDoctorStatus::kWarn, "CERT",
                "the certificate for " + facts.hostName +
                    " is self-signed: senders that require a trusted one (MTA-STS) will not "
                    "deliver; turn on ACME or install one");
  }
  return Line(VDoctorStatus::kOK, "CERT",
              "the certificate for " + facts.hostName + " is valid until " + until + " (" +
                  std::to_string(daysLeft) + " days)");
}

VDoctorLine CheckBlocklist(const VIPAddress& address, const VDoctorBlocklist& list,
                           VDoctorWorld& world) {
  const std::string ip = address.text();
  const VResult<std::vector<std::string>> answer =
      world.ask(VSPFCheck::QueryType::kA, BlocklistQueryName(address.reversedLabels(), list));
  if (!answer.ok() && NoSuchName(answer.status())) {
    return Line(VDoctorStatus::kOK, "DNSBL", ip + " is not listed on " + list.zone);
  }
  if (!answer.ok()) {
    return Line(VDoctorStatus::kWarn, "DNSBL",
                "cannot check " + list.zone + " (" + answer.status().text() + ")");
  }
  if (answer.value().empty()) {
    return Line(VDoctorStatus::kOK, "DNSBL", ip + " is not listed on " + list.zone);
  }
  std::vector<std::uint32_t> codes;
  for (const std::string& text : answer.value()) {
    const std::optional<VIPAddress> code = VIPAddress::Parse(text);
    codes.push_back(code && code->isIPv4() ? code->ipv4() : 0);
  }
  for (const std::uint32_t code : codes) {
    if (list.isListedAnswer(code)) {
      return Line(VDoctorStatus::kFail, "DNSBL",
                  ip + " is listed on " + list.zone + " (" + VIPAddress::FromIPv4(code).text() +
                      "): find out why and ask for removal at the list's web site");
    }
  }
  if (std::any_of(codes.begin(), codes.end(), IsBlocklistRefusal)) {
    return Line(VDoctorStatus::kWarn, "DNSBL",
                "cannot check from this resolver: " + list.zone + " refused the query (" +
                    Joined(answer.value()) +
                    "); ask it through a resolver of your own (DNSServers)");
  }
  return Line(VDoctorStatus::kWarn, "DNSBL",
              "cannot check " + list.zone + ": it answered " + Joined(answer.value()) +
                  ", which it does not document as listed");
}

VDoctorLine CheckPort25(const std::string& domain, VDoctorWorld& world) {
  const VResult<std::vector<std::string>> exchangers = world.ask(VSPFCheck::QueryType::kMX, domain);
  if (!exchangers.ok() || exchangers.value().empty() || exchangers.value().front().empty()) {
    return Line(VDoctorStatus::kWarn, "PORT25",
                "cannot try port 25: " + domain + " has no mail exchanger" +
                    (exchangers.ok() ? "" : " (" + exchangers.status().text() + ")"));
  }
  const std::string& host = exchangers.value().front();
  const VStatus connected = world.connectPort25(host);
  if (!connected.ok()) {
    return Line(VDoctorStatus::kFail, "PORT25",
                "cannot connect to " + host + " port 25 (" + connected.text() +
                    "): the provider may block outgoing port 25; ask it to open the port, or "
                    "relay through a smart host");
  }
  return Line(VDoctorStatus::kOK, "PORT25", "connected to " + host + " port 25");
}

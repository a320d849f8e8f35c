// The records a domain should publish, and their zone-file lines.

#include "dns/VDNSRecords.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"

namespace {

std::string Absolute(std::string_view name) {
  return name.empty() ? std::string(".") : std::string(name) + ".";
}

// The DMARC record to start with: reports of what fails (to the address the domain reads them
// at, or its postmaster), nothing rejected yet.
std::string DMARCPolicy(std::string_view domain, std::string_view reportAddress) {
  return "v=DMARC1; p=none; rua=mailto:" +
         (reportAddress.empty() ? "postmaster@" + std::string(domain) : std::string(reportAddress));
}

VDNSRecord Record(VDNSRecordKind kind, std::string name, const char* type, std::string value,
                  bool required) {
  VDNSRecord record;
  record.kind = kind;
  record.name = std::move(name);
  record.type = type;
  record.value = std::move(value);
  record.required = required;
  return record;
}

std::mutex theServicesMutex;                                   // a leaf
std::function<std::vector<VMailService>()> theServicesSource;  // guarded by theServicesMutex
std::function<VMailHostKeys()> theKeysSource;                  // guarded by theServicesMutex

}  // namespace

VDNSRecord DKIMRecord(std::string_view domain, std::string_view selector, std::string record) {
  return Record(VDNSRecordKind::kDKIM, LowerCased(selector) + "._domainkey." + LowerCased(domain),
                "TXT", std::move(record), true);
}

std::string SPFPolicy(std::string_view publicAddress) {
  if (publicAddress.empty()) {
    return "v=spf1 mx -all";
  }
  const bool ipv6 = publicAddress.find(':') != std::string_view::npos;
  return std::string("v=spf1 mx ") + (ipv6 ? "ip6:" : "ip4:") + std::string(publicAddress) +
         " -all";
}

std::vector<VDNSRecord> DomainDNSRecords(const VDomainDNSFacts& facts) {
  const std::string domain = LowerCased(facts.domain);
  const std::string host = LowerCased(facts.hostName);
  std::vector<VDNSRecord> records;
  records.push_back(Record(VDNSRecordKind::kMX, domain, "MX", host, true));
  records.push_back(
      Record(VDNSRecordKind::kSPF, domain, "TXT", SPFPolicy(facts.publicAddress), true));
  for (const VDKIMPublication& key : facts.dkim) {
    records.push_back(DKIMRecord(domain, key.selector, key.record));
    records.back().nextKey = key.next;
    records.back().retiring = key.retiring;
  }
  records.push_back(Record(VDNSRecordKind::kDMARC, "_dmarc." + domain, "TXT",
                           DMARCPolicy(domain, facts.dmarcReportAddress), true));
  records.back().reportAddress = LowerCased(facts.dmarcReportAddress);
  // Once the domain publishes an MTA-STS policy, senders need the record to find it.
  const bool mtaSTS = !facts.mtaSTSPolicyId.empty();
  if (mtaSTS) {
    records.push_back(Record(VDNSRecordKind::kMTASTS, "_mta-sts." + domain, "TXT",
                             "v=STSv1; id=" + facts.mtaSTSPolicyId, true));
  }
  // Senders find where to report their TLS sessions with the domain (RFC 8460).
  if (!facts.tlsReportAddress.empty()) {
    records.push_back(Record(VDNSRecordKind::kTLSRPT, "_smtp._tls." + domain, "TXT",
                             "v=TLSRPTv1; rua=mailto:" + facts.tlsReportAddress, false));
  }
  for (const char* service : kMailServiceNames) {
    const auto offered =
        std::find_if(facts.services.begin(), facts.services.end(),
                     [service](const VMailService& s) { return s.service == service; });
    const std::uint16_t port = offered == facts.services.end() ? 0 : offered->port;
    records.push_back(Record(VDNSRecordKind::kSRV, std::string(service) + "." + domain, "SRV",
                             port == 0 ? std::string() : host, false));
    records.back().port = port;
  }
  for (const char* alias : kAutoconfigNames) {
    records.push_back(
        Record(VDNSRecordKind::kAlias, std::string(alias) + "." + domain, "CNAME", host, false));
  }
  if (mtaSTS) {
    // The policy is fetched over HTTPS from mta-sts.DOMAIN: the user web server on the host.
    records.push_back(Record(VDNSRecordKind::kAlias, "mta-sts." + domain, "CNAME", host, false));
  }
  // Senders that check DANE look the host up on port 25; a rollover publishes both keys.
  for (const std::string* key : {&facts.hostKey, &facts.nextHostKey}) {
    if (!key->empty()) {
      records.push_back(
          Record(VDNSRecordKind::kTLSA, MailTLSAName(host), "TLSA", TLSARecordData(*key), false));
      records.back().nextKey = key == &facts.nextHostKey;
    }
  }
  const std::optional<VIPAddress> address = VIPAddress::Parse(facts.publicAddress);
  const bool known = address && !address->isUnspecified();
  records.push_back(Record(VDNSRecordKind::kPTR,
                           known ? address->reverseName() : std::string("unknown"), "PTR", host,
                           false));
  records.back().known = known;
  records.back().address = known ? *address : VIPAddress();
  for (const std::string& selector : facts.retiredDKIMSelectors) {
    records.push_back(DKIMRecord(domain, selector, {}));
    records.back().required = false;
    records.back().withdrawn = true;
  }
  return records;
}

std::string QuotedTXTStrings(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  do {
    const std::string_view part = text.substr(at, kTXTStringMax);
    out += out.empty() ? "\"" : " \"";
    for (const char c : part) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
      }
      out.push_back(c);
    }
    out.push_back('"');
    at += part.size();
  } while (at < text.size());
  return out;
}

std::string ZoneFileLine(const VDNSRecord& record) {
  const std::string head =
      Absolute(record.name) + " " + std::to_string(kDNSRecordTTL) + " IN " + record.type + " ";
  switch (record.kind) {
    case VDNSRecordKind::kMX:
      return head + std::to_string(kMXPreference) + " " + Absolute(record.value);
    case VDNSRecordKind::kSRV:
      // A service not offered: priority and weight 0, port 0, target "." (RFC 2782).
      return head + (record.port == 0
                         ? "0 0 0 ."
                         : "0 1 " + std::to_string(record.port) + " " + Absolute(record.value));
    case VDNSRecordKind::kAlias:
      return head + Absolute(record.value);
    case VDNSRecordKind::kTLSA:
      return head + record.value + (record.nextKey ? "  ; the next key, published ahead" : "");
    case VDNSRecordKind::kPTR:
      if (!record.known) {
        return "; PTR of the server's public address: unknown (set PublicAddress)";
      }
      return "; " + head + Absolute(record.value);
    case VDNSRecordKind::kDKIM:
      if (record.withdrawn) {
        return "; " + Absolute(record.name) + " TXT: can be removed (a retired DKIM key)";
      }
      if (record.nextKey || record.retiring) {
        return head + QuotedTXTStrings(record.value) +
               (record.nextKey ? "  ; the next key, published ahead of the switch"
                               : "  ; the old key, kept a week after the switch");
      }
      if (record.value.empty()) {
        return "; " + Absolute(record.name) +
               " TXT: the selector has no usable key (zelmora-admin dkim-keygen makes one)";
      }
      break;
    case VDNSRecordKind::kSPF:
    case VDNSRecordKind::kDMARC:
    case VDNSRecordKind::kMTASTS:
    case VDNSRecordKind::kTLSRPT:
      break;
  }
  return head + QuotedTXTStrings(record.value);
}

std::string ZoneFileText(std::string_view domain, const std::vector<VDNSRecord>& records) {
  std::string text = "; DNS records of " + std::string(domain) + "\n";
  bool recommended = false;
  for (const VDNSRecord& record : records) {
    if (!record.required && !recommended) {
      text +=
          "; Recommended: the services mail programs look for (\".\": not offered), and the\n"
          "; PTR record, which belongs in the reverse zone of the address's provider\n";
      recommended = true;
    }
    text += ZoneFileLine(record) + "\n";
  }
  return text;
}

void SetMailServicesSource(std::function<std::vector<VMailService>()> source) {
  std::lock_guard<std::mutex> guard(theServicesMutex);
  theServicesSource = std::move(source);
}

std::vector<VMailService> ConfiguredMailServices() {
  std::function<std::vector<VMailService>()> source;
  {
    std::lock_guard<std::mutex> guard(theServicesMutex);
    source = theServicesSource;
  }
  return source ? source() : std::vector<VMailService>{};
}

void SetMailHostKeysSource(std::function<VMailHostKeys()> source) {
  std::lock_guard<std::mutex> guard(theServicesMutex);
  theKeysSource = std::move(source);
}

VMailHostKeys MailHostKeys() {
  std::function<VMailHostKeys()> source;
  {
    std::lock_guard<std::mutex> guard(theServicesMutex);
    source = theKeysSource;
  }
  return source ? source() : VMailHostKeys{};
}

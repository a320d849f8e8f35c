// "VDomainSettingWeb (DNS)": the DNS records a domain should publish on its page, ready to
// paste into its zone, and after "Check" what the name servers answer for each.

#include <string>
#include <vector>

#include "accounts/VDomain.h"
#include "dns/VDNR.h"
#include "dns/VDNSRecords.h"
#include "web/VAccountPages_private.h"
#include "web/VTemplate.h"

namespace {

// Escaped for the page, and with "^" written as a character reference: a text from a name
// server must not read as a code of the page template that later substitutions fill.
std::string PageText(std::string_view text) {
  std::string escaped = EscapeHTML(text);
  std::string out;
  for (const char c : escaped) {
    out += c == '^' ? std::string("&#94;") : std::string(1, c);
  }
  return out;
}

std::string CheckTable(const VDomain& domain, const VDomainDNSFacts& facts,
                       std::vector<VDNSRecord> records) {
  if (!VDNR::isRunning()) {
    return "<p class=\"result\">The DNS resolver is not running.</p>\r\n";
  }
  std::vector<VDNSCheckResult> results = CheckDNSRecords(records);
  // The policy the records announce, fetched as a sender fetches it.
  if (const std::optional<std::string> policy = domain.mtaSTSPolicy()) {
    records.push_back(MTASTSPolicyRow(facts.domain));
    results.push_back(CheckMTASTSPolicy(facts.domain, *policy));
  }
  std::string html =
      "<table class=\"dnscheck\">\r\n<tr><th>Name</th><th>Type</th><th>Needed</th>"
      "<th>State</th><th>Found</th></tr>\r\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string state(DNSCheckStateText(results[i].state));
    html += "<tr class=\"" + state + "\"><td>" + PageText(records[i].name) + "</td><td>" +
            records[i].type + "</td><td>" + (records[i].required ? "required" : "recommended") +
            "</td><td>" + state + "</td><td>" + PageText(results[i].found) + "</td></tr>\r\n";
  }
  html += "</table>\r\n<p class=\"note\">";
  html += RequiredDNSRecordsOK(records, results)
              ? "Every required record is published."
              : "A required record (MX, SPF, DKIM or DMARC) is missing or differs.";
  return html + "</p>\r\n";
}

}  // namespace

std::string accountpages::DomainDNSHTML(const VDomain& domain, bool check) {
  const VDomainDNSFacts facts = domain.dnsFacts();
  const std::vector<VDNSRecord> records = DomainDNSRecords(facts);
  std::string html =
      "<pre class=\"zone\">" + PageText(ZoneFileText(facts.domain, records)) + "</pre>\r\n";
  if (check) {
    html += CheckTable(domain, facts, records);
  }
  return html;
}

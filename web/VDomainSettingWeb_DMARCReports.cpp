// "VDomainSettingWeb (DMARC reports)": the summaries of the DMARC aggregate reports a domain
// received (mailauth/VDMARCReportInbox), one day at a time: per report and sending address the
// messages, SPF, DKIM and DMARC (aligned) passes and failures and the dispositions; addresses
// that are not this server's are marked, since mail from them in the domain's name is what an
// administrator must look at (a service to add to SPF and DKIM, or a forger).

#include <string>
#include <vector>

#include "accounts/VDomain.h"
#include "core/VServer.h"
#include "mailauth/VDMARCReportInbox.h"
#include "web/VAccountPages_private.h"
#include "web/VTemplate.h"

namespace {

// Escaped, with "^" as a character reference: report texts come from strangers and must not
// read as codes of the page template.
std::string PageText(std::string_view text) {
  std::string out;
  for (const char c : EscapeHTML(text)) {
    out += c == '^' ? std::string("&#94;") : std::string(1, c);
  }
  return out;
}

std::string PassFail(std::uint64_t pass, std::uint64_t fail) {
  return "<td>" + std::to_string(pass) + "</td><td" + (fail > 0 ? " class=\"warning\"" : "") + ">" +
         std::to_string(fail) + "</td>";
}

std::string Dispositions(const std::map<std::string, std::uint64_t>& counts) {
  std::string text;
  for (const auto& [name, count] : counts) {
    text += (text.empty() ? "" : ", ") + name + ": " + std::to_string(count);
  }
  return text;
}

std::string SourceRow(const VDMARCReceivedReport& report, const VDMARCSourceSummary& source) {
  const bool strange = !source.ours && !source.address.empty();
  return std::string(strange ? "<tr class=\"notours\">" : "<tr>") + "<td>" +
         PageText(report.orgName) + "</td><td>" + PageText(report.policyDomain) + "</td><td>" +
         (source.address.empty() ? std::string("other addresses") : PageText(source.address)) +
         "</td><td>" +
         (source.ours ? std::string("ours")
                      : std::string(strange ? "<strong>not ours</strong>" : "")) +
         "</td><td>" + std::to_string(source.messages) + "</td>" +
         PassFail(source.spfPass, source.spfFail) + PassFail(source.dkimPass, source.dkimFail) +
         PassFail(source.alignedPass, source.alignedFail) + "<td>" +
         PageText(Dispositions(source.dispositions)) + "</td></tr>\r\n";
}

std::string DayMenu(const std::vector<std::string>& days, std::string_view shown) {
  std::string html = "<label>Day <select name=\"DMARCDay\">";
  for (const std::string& day : days) {
    html += "<option" + std::string(day == shown ? " selected" : "") + ">" + day + "</option>";
  }
  return html +
         "</select></label> <button type=\"submit\" name=\"ShowDMARCDay\" "
         "value=\"1\">Show</button>\r\n";
}

}  // namespace

std::string accountpages::DomainDMARCReportsHTML(const VDomain& domain, std::string_view day) {
  const std::string folder = JoinPath(domain.directoryName(), VDMARCReportInbox::tFolderName);
  const std::vector<std::string> days = VDMARCReportInbox::SummaryDays(folder);
  if (days.empty()) {
    return "<p class=\"note\">No DMARC report has arrived" +
           std::string(domain.options()->dmarcReportAddress.empty()
                           ? " (set a DMARC report address first)."
                           : ".") +
           "</p>\r\n";
  }
  const std::string shown = day.empty() ? days.front() : std::string(day);
  std::string html = DayMenu(days, shown);
  VResult<std::vector<VDMARCReceivedReport>> reports =
      VDMARCReportInbox::ReadSummary(folder, shown);
  if (!reports.ok()) {
    return html + "<p class=\"result\">" + PageText(reports.status().text()) + "</p>\r\n";
  }
  html +=
      "<table class=\"dmarcreports\">\r\n<tr><th rowspan=\"2\">Reporter</th>"
      "<th rowspan=\"2\">Domain</th><th rowspan=\"2\">Sending address</th>"
      "<th rowspan=\"2\">This server</th><th rowspan=\"2\">Messages</th>"
      "<th colspan=\"2\">SPF</th><th colspan=\"2\">DKIM</th><th colspan=\"2\">DMARC aligned</th>"
      "<th rowspan=\"2\">Disposition</th></tr>\r\n"
      "<tr><th>pass</th><th>fail</th><th>pass</th><th>fail</th><th>pass</th><th>fail</th>"
      "</tr>\r\n";
  for (const VDMARCReceivedReport& report : reports.value()) {
    for (const VDMARCSourceSummary& source : report.sources) {
      html += SourceRow(report, source);
    }
  }
  return html + "</table>\r\n";
}

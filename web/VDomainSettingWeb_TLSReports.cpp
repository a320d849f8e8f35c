// "VDomainSettingWeb (TLS reports)": the summaries of the SMTP TLS reports a domain received
// (mailauth/VTLSReportInbox), one day at a time: per report and policy the sessions that
// succeeded and failed, the failures by type and by sending server.

#include <string>
#include <vector>

#include "accounts/VDomain.h"
#include "core/VServer.h"
#include "mailauth/VTLSReportInbox.h"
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

std::string CountsText(const std::map<std::string, std::uint64_t>& counts) {
  std::string text;
  for (const auto& [name, count] : counts) {
    text += (text.empty() ? "" : ", ") + (name.empty() ? std::string("unknown") : name) + ": " +
            std::to_string(count);
  }
  return text;
}

std::string DayMenu(const std::vector<std::string>& days, std::string_view shown) {
  std::string html = "<label>Day <select name=\"TLSDay\">";
  for (const std::string& day : days) {
    html += "<option" + std::string(day == shown ? " selected" : "") + ">" + day + "</option>";
  }
  return html +
         "</select></label> <button type=\"submit\" name=\"ShowTLSDay\" "
         "value=\"1\">Show</button>\r\n";
}

}  // namespace

std::string accountpages::DomainTLSReportsHTML(const VDomain& domain, std::string_view day) {
  const std::string folder = JoinPath(domain.directoryName(), VTLSReportInbox::tFolderName);
  const std::vector<std::string> days = VTLSReportInbox::SummaryDays(folder);
  if (days.empty()) {
    return "<p class=\"note\">No TLS report has arrived" +
           std::string(domain.options()->tlsReportAddress.empty()
                           ? " (set a TLS report address first)."
                           : ".") +
           "</p>\r\n";
  }
  const std::string shown = day.empty() ? days.front() : std::string(day);
  std::string html = DayMenu(days, shown);
  VResult<std::vector<VTLSReceivedReport>> reports = VTLSReportInbox::ReadSummary(folder, shown);
  if (!reports.ok()) {
    return html + "<p class=\"result\">" + PageText(reports.status().text()) + "</p>\r\n";
  }
  html +=
      "<table class=\"tlsreports\">\r\n<tr><th>Reporter</th><th>Policy</th><th>Successful</th>"
      "<th>Failed</th><th>Failures by type</th><th>Failures by sending server</th></tr>\r\n";
  for (const VTLSReceivedReport& report : reports.value()) {
    for (const VTLSReceivedPolicy& policy : report.policies) {
      html += "<tr><td>" + PageText(report.organization) + "</td><td>" +
              PageText(policy.type + " " + policy.domain) + "</td><td>" +
              std::to_string(policy.successes) + "</td><td>" + std::to_string(policy.failures) +
              "</td><td>" + PageText(CountsText(policy.failuresByType)) + "</td><td>" +
              PageText(CountsText(policy.failuresBySender)) + "</td></tr>\r\n";
    }
  }
  return html + "</table>\r\n";
}

// Reading received DMARC reports out of messages, and summarising one report.

#include "mailauth/VDMARCReportInbox.h"

#include <algorithm>
#include <memory>

#include "core/VUtilities_Text.h"
#include "mailauth/VDMARCReportXML.h"
#include "mailauth/VGzip.h"
#include "mailauth/VReportPart.h"
#include "mailauth/VTLSReportDay.h"
#include "mailauth/VZipArchive.h"
#include "mailbox/VMIMEParser.h"

namespace {

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualStringsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string PartFileName(const bodyElem& part) {
  if (!part.dispositionFilename.empty()) {
    return part.dispositionFilename;
  }
  for (const auto& [name, value] : part.parameters) {
    if (name == "name") {
      return value;
    }
  }
  return {};
}

// The types receivers send their reports as; a generic type counts when the file name says
// what it is.
bool IsReportPart(const bodyElem& part) {
  const std::string type = LowerCased(part.contentType) + "/" + LowerCased(part.subtype);
  for (const char* known :
       {"application/gzip", "application/x-gzip", "application/zip", "application/x-zip",
        "application/x-zip-compressed", "application/xml", "text/xml"}) {
    if (type == known) {
      return true;
    }
  }
  const std::string name = PartFileName(part);
  return type == "application/octet-stream" &&
         (EndsWithNoCase(name, ".gz") || EndsWithNoCase(name, ".zip") ||
          EndsWithNoCase(name, ".xml"));
}

std::string PolicyText(const VDMARCPublishedPolicy& policy) {
  std::string text = "p=" + policy.p;
  if (!policy.sp.empty()) {
    text += " sp=" + policy.sp;
  }
  return text + " pct=" + std::to_string(policy.pct) + " adkim=" + policy.adkim +
         " aspf=" + policy.aspf;
}

bool AnyPass(const std::vector<VDMARCAuthResult>& results) {
  return std::any_of(results.begin(), results.end(), [](const VDMARCAuthResult& result) {
    return EqualStringsNoCase(result.result, "pass");
  });
}

void AddRow(VDMARCSourceSummary& source, const VDMARCReportRow& row) {
  const std::uint64_t count = row.count;
  source.messages += count;
  (AnyPass(row.spf) ? source.spfPass : source.spfFail) += count;
  (AnyPass(row.dkim) ? source.dkimPass : source.dkimFail) += count;
  const bool aligned =
      EqualStringsNoCase(row.dkimAligned, "pass") || EqualStringsNoCase(row.spfAligned, "pass");
  (aligned ? source.alignedPass : source.alignedFail) += count;
  source.dispositions[LowerCased(row.disposition)] += count;
}

}  // namespace

VResult<VDMARCAggregateReport> VDMARCReportInbox::ParseReport(std::string_view bytes) {
  if (bytes.starts_with("\x1f\x8b")) {
    VResult<std::string> xml = GzipDecompress(bytes, VDMARCReportXML::kDocumentMax);
    return xml.ok() ? VDMARCReportXML::Read(xml.value())
                    : VResult<VDMARCAggregateReport>(xml.status());
  }
  if (bytes.starts_with("PK\x03\x04")) {
    VResult<std::string> xml =
        VZipArchive::FirstEntry(bytes, ".xml", VDMARCReportXML::kDocumentMax);
    return xml.ok() ? VDMARCReportXML::Read(xml.value())
                    : VResult<VDMARCAggregateReport>(xml.status());
  }
  return VDMARCReportXML::Read(bytes);
}

VResult<VDMARCAggregateReport> VDMARCReportInbox::ReportOfMessage(std::string_view message) {
  VResult<VReportPart> part =
      FindReportPart(message, kMessageMax, IsReportPart, "no gzip, zip or XML part");
  if (!part.ok()) {
    return part.status();
  }
  return ParseReport(part.value().body);
}

VDMARCReceivedReport VDMARCReportInbox::Summarise(
    const VDMARCAggregateReport& report, const std::function<bool(std::string_view)>& isOurs) {
  VDMARCReceivedReport out;
  out.orgName = report.orgName;
  out.reportID = report.reportID;
  out.email = report.email;
  out.begin = report.begin;
  out.end = report.end;
  out.day = VTLSReportDay::DayOf(report.begin);
  out.policyDomain = LowerCased(report.policy.domain);
  out.policy = PolicyText(report.policy);
  std::map<std::string, VDMARCSourceSummary> byAddress;
  VDMARCSourceSummary rest;
  for (const VDMARCReportRow& row : report.rows) {
    auto it = byAddress.find(row.sourceIP);
    if (it == byAddress.end() && byAddress.size() < kSourcesPerReportMax) {
      it = byAddress.emplace(row.sourceIP, VDMARCSourceSummary{}).first;
      it->second.address = row.sourceIP;
      it->second.ours = isOurs(row.sourceIP);
    }
    AddRow(it != byAddress.end() ? it->second : rest, row);
  }
  for (auto& [address, source] : byAddress) {
    out.sources.push_back(std::move(source));
  }
  // The largest senders first: those are the ones that matter when they fail.
  std::stable_sort(out.sources.begin(), out.sources.end(),
                   [](const VDMARCSourceSummary& a, const VDMARCSourceSummary& b) {
                     return a.messages > b.messages;
                   });
  if (rest.messages > 0) {
    out.sources.push_back(std::move(rest));
  }
  return out;
}

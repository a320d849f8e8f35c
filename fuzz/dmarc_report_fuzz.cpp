// DMARC aggregate reports come from strangers, as mail to a domain's report address: XML,
// gzip or zip, in a message of any shape. Any input ends in a report or an error, never a
// crash, a hang or a fetch; a report read has a time range and bounded lists; the same bytes
// gzipped give the same verdict as the XML alone; a zip entry read is never larger than asked;
// a summary keeps every message of the report, in bounded sources.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/VFuzzCheck.h"
#include "mailauth/VDMARCReportInbox.h"
#include "mailauth/VDMARCReportXML.h"
#include "mailauth/VGzip.h"
#include "mailauth/VZipArchive.h"

namespace {

constexpr std::size_t kEntryMax = 1024 * 1024;

bool OddAddress(std::string_view address) {
  return !address.empty() && address.back() % 2 == 1;
}

void CheckReport(const VResult<VDMARCAggregateReport>& read, std::string_view text) {
  if (!read.ok()) {
    FuzzCheck(!read.status().text().empty(), "an error without a text", text);
    return;
  }
  const VDMARCAggregateReport& report = read.value();
  FuzzCheck(!report.orgName.empty() && !report.reportID.empty() && !report.policy.domain.empty(),
            "a report without its required texts", text);
  FuzzCheck(report.begin >= 0 && report.begin <= report.end, "a report without a time range", text);
  FuzzCheck(report.rows.size() <= VDMARCReportXML::kRowsMax, "too many records", text);
  const VDMARCReceivedReport summary = VDMARCReportInbox::Summarise(report, OddAddress);
  FuzzCheck(summary.sources.size() <= VDMARCReportInbox::kSourcesPerReportMax + 1,
            "too many sources", text);
  std::uint64_t rows = 0;
  std::uint64_t summed = 0;
  for (const VDMARCReportRow& row : report.rows) {
    rows += row.count;
  }
  for (const VDMARCSourceSummary& source : summary.sources) {
    summed += source.messages;
    FuzzCheck(source.spfPass + source.spfFail == source.messages &&
                  source.alignedPass + source.alignedFail == source.messages,
              "a source's passes and failures are not its messages", text);
  }
  FuzzCheck(rows == summed, "the summary lost messages", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const VResult<VDMARCAggregateReport> plain = VDMARCReportXML::Read(text);
  CheckReport(plain, text);
  CheckReport(VDMARCReportInbox::ReportOfMessage(text), text);
  CheckReport(VDMARCReportInbox::ParseReport(text), text);
  const VResult<VDMARCAggregateReport> packed = VDMARCReportInbox::ParseReport(GzipCompress(text));
  FuzzCheck(packed.ok() == plain.ok(), "gzip changed the verdict", text);
  const VResult<std::string> entry = VZipArchive::FirstEntry(text, ".xml", kEntryMax);
  FuzzCheck(!entry.ok() || entry.value().size() <= kEntryMax, "a zip entry past the cap", text);
  const VResult<std::string> inflated = InflateRaw(text, kEntryMax);
  FuzzCheck(!inflated.ok() || inflated.value().size() <= kEntryMax, "inflated past the cap", text);
  return 0;
}

// SMTP TLS reports come from strangers, as mail to a domain's report address, and their
// reporting records from strangers' zones. Any message read for a report ends in a report or
// an error, never a crash or a hang; a report read has a day and bounded lists; the same bytes
// as a gzipped attachment give the same answer as unpacked JSON. Any TXT text ends in report
// addresses that are mailto: or https: URIs, or none.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "mailauth/VGzip.h"
#include "mailauth/VTLSRPTRecord.h"
#include "mailauth/VTLSReportDay.h"
#include "mailauth/VTLSReportInbox.h"

namespace {

void CheckReport(const VResult<VTLSReceivedReport>& read, std::string_view text) {
  if (!read.ok()) {
    FuzzCheck(!read.status().text().empty(), "an error without a text", text);
    return;
  }
  FuzzCheck(VTLSReportDay::DayStart(read.value().day).has_value(), "a report without a day", text);
  FuzzCheck(read.value().policies.size() <= VTLSReportInbox::kPoliciesMax, "too many policies",
            text);
  for (const VTLSReceivedPolicy& policy : read.value().policies) {
    FuzzCheck(policy.failuresByType.size() <= VTLSReportInbox::kGroupsMax &&
                  policy.failuresBySender.size() <= VTLSReportInbox::kGroupsMax,
              "too many failure groups", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckReport(VTLSReportInbox::ReportOfMessage(text), text);
  const VResult<VTLSReceivedReport> plain = VTLSReportInbox::ParseReport(text, false);
  CheckReport(plain, text);
  const VResult<VTLSReceivedReport> packed = VTLSReportInbox::ParseReport(GzipCompress(text), true);
  FuzzCheck(packed.ok() == plain.ok(), "gzip changed the verdict", text);
  const std::optional<std::vector<std::string>> addresses = ParseTLSRPTRecords({std::string(text)});
  for (const std::string& uri : addresses.value_or(std::vector<std::string>())) {
    std::string scheme = uri.substr(0, 8);
    for (char& c : scheme) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    FuzzCheck(MailtoAddress(uri).has_value() || scheme == "https://",
              "a report address that is neither mailto: nor https:", text);
  }
  return 0;
}

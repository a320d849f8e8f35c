// DMARC policy records come from strangers' DNS zones. Reading any text as a record ends in a
// record or an error, never a crash; a record read is within its ranges; and the whole check,
// with that text as the only TXT record of a "From:" domain's policy name, ends in one of the
// five results with a policy only where one was read. The same text read as a "rua" list
// gives addresses with a domain each and says why it skipped every other URI.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "mailauth/VDMARC.h"
#include "mailauth/VDMARCRecord.h"
#include "mailauth/VDMARCReportAddress.h"

namespace {

void CheckRecord(std::string_view text) {
  const VResult<VDMARCRecord> parsed = VDMARCRecord::Parse(text);
  if (!parsed.ok()) {
    FuzzCheck(!parsed.status().text().empty(), "an error without a text", text);
    return;
  }
  const VDMARCRecord& record = parsed.value();
  FuzzCheck(VDMARCRecord::IsDMARCRecord(text), "a record read from a text that is none", text);
  FuzzCheck(record.percent >= 0 && record.percent <= 100, "pct outside 0..100", text);
  FuzzCheck(!record.policyFromReportAddress || record.policy == VDMARCPolicy::kNone,
            "a record without a valid p that asks for more than none", text);
  FuzzCheck(record.aggregateReportURIs.size() <= text.size(), "rua longer than the record", text);
}

void CheckPolicy(std::string_view text, bool dkimPassed) {
  const VDMARC::TXTLookup lookup =
      [text](std::string_view name) -> VResult<std::vector<std::string>> {
    if (name == "_dmarc.example.co.uk") {
      return std::vector<std::string>{std::string(text)};
    }
    return VStatus::Error("host name is unknown");
  };
  VDMARCIdentifiers identifiers{"mail.example.co.uk", "example.co.uk", false, {}};
  if (dkimPassed) {
    // The "From:" domain itself: aligned under strict and relaxed "adkim" alike.
    identifiers.dkimDomains.push_back("Mail.Example.co.uk");
  }
  const VDMARCResult result = VDMARC::check(identifiers, lookup, [] { return 50; });
  const bool parsed = VDMARCRecord::Parse(text).ok();
  if (!VDMARCRecord::IsDMARCRecord(text)) {
    FuzzCheck(result.status == VDMARCStatus::kNone, "no DMARC record, yet a result", text);
  } else if (!parsed) {
    FuzzCheck(result.status == VDMARCStatus::kPermError, "a broken record, yet no permerror", text);
  } else {
    FuzzCheck(result.status == (dkimPassed ? VDMARCStatus::kPass : VDMARCStatus::kFail),
              "a record read, yet no pass or fail", text);
  }
  FuzzCheck(result.status == VDMARCStatus::kFail || result.appliedPolicy == VDMARCPolicy::kNone,
            "a policy applied to mail that did not fail", text);
}

void CheckReportURIs(std::string_view text) {
  const VDMARCReportAddresses read = ParseDMARCReportURIs(text);
  std::size_t commas = 0;
  for (char c : text) {
    commas += c == ',' ? 1 : 0;
  }
  FuzzCheck(read.mailto.size() + read.skipped.size() <= commas + 1, "more URIs than items", text);
  for (const VDMARCReportAddress& address : read.mailto) {
    FuzzCheck(!address.domain().empty() && address.mailbox.size() <= text.size(),
              "an address without a domain, or longer than the list", text);
    FuzzCheck(!DMARCReportNeedsConsent(address.domain(), address.domain()),
              "an address's own domain needs consent", text);
  }
  for (const std::string& skipped : read.skipped) {
    FuzzCheck(skipped.find(": ") != std::string::npos, "a URI skipped without a reason", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRecord(text);
  CheckPolicy(text, size % 2 == 0);
  CheckReportURIs(text);
  return 0;
}

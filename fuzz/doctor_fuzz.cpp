// The doctor judges what strangers' name servers answer: the block lists' codes, PTR names,
// SPF and DMARC records, MX names; and reads its block list setting and its result file. The
// input is a block list entry on its first line and the answers after it: every question of
// the checks gets the lines as its records (or, for a line "NX", a name that does not exist).
// Every check gives a line with a known status and a text; an entry read back from its text is
// the same list; a report read back from its file writes the same file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "health/VDoctor.h"
#include "health/VDoctorReport.h"

namespace {

class FuzzWorld : public VDoctorWorld {
 public:
  std::vector<std::string> records;
  bool noSuchName = false;

  VResult<std::vector<std::string>> ask(VSPFCheck::QueryType, const std::string&) override {
    if (noSuchName) {
      return VStatus::Error(VSPFCheck::kNoSuchName);
    }
    return records;
  }
  VResult<VPublishedTLSA> tlsa(const std::string&) override { return VPublishedTLSA{}; }
  VDNSCheckResult mtaSTSPolicy(const std::string&, const std::string&) override {
    return {VDNSCheckState::kOK, ""};
  }
  VStatus connectPort25(const std::string&) override { return VStatus::OK(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view entry = input.substr(0, newline);
  const VResult<VDoctorBlocklist> list = ParseDoctorBlocklist(entry);
  if (list.ok()) {
    const VResult<VDoctorBlocklist> again = ParseDoctorBlocklist(list.value().text());
    FuzzCheck(again.ok() && again.value() == list.value(), "a list does not read back", entry);
  }
  FuzzWorld world;
  std::string_view rest = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  while (!rest.empty() && world.records.size() < 16) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    world.records.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  world.noSuchName = world.records.size() == 1 && world.records.front() == "NX";

  VDoctorServerFacts server;
  server.hostName = "mail.example.org";
  server.publicAddress = "203.0.113.5";
  server.hostKey = std::string(64, 'a');
  server.port25Domain = "remote.test";
  if (list.ok()) {
    server.blocklists.push_back(list.value());
  }
  VDoctorDomainFacts domain;
  domain.dns.domain = "example.org";
  domain.dns.hostName = server.hostName;
  domain.dns.publicAddress = server.publicAddress;
  domain.dns.dkim = {{"z1", "v=DKIM1; k=ed25519; p=key"}};
  domain.dns.mtaSTSPolicyId = "id1";
  domain.dns.tlsReportAddress = "tls@example.org";
  VDoctorReport report;
  report.lines = CheckServerHealth(server, world);
  for (VDoctorLine& line : CheckDomainHealth(domain, world)) {
    report.lines.push_back(std::move(line));
  }
  for (const VDoctorLine& line : report.lines) {
    FuzzCheck(!line.check.empty() && !line.text.empty(), "a line without a check or text",
              DoctorLineText(line));
  }
  // Answers that are not UTF-8 are written as U+FFFD: the file reads back to itself.
  const std::string file = report.json();
  const std::optional<VDoctorReport> back = VDoctorReport::FromJSON(file);
  FuzzCheck(back && back->lines.size() == report.lines.size() && back->json() == file,
            "a report does not read back", input);
  // And the file itself, as found on disk.
  (void)VDoctorReport::FromJSON(input);
  return 0;
}

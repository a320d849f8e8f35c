// The daily round of the DMARC aggregate reports: which days, which domains, which addresses.

#include "mailauth/VDMARCReportSender.h"

#include <ctime>
#include <mutex>
#include <vector>

#include "core/VLog.h"
#include "core/VServer.h"
#include "mailauth/VDMARCReportAddress.h"
#include "mailauth/VDMARCReportStore.h"
#include "mailauth/VDMARCReportXML.h"
#include "mailauth/VDNSQuestions.h"
#include "mailauth/VDailyRound.h"
#include "mailauth/VGzip.h"

namespace {

std::mutex roundLock;  // one round at a time: the thread's and the operator's

// The thread of the rounds after each UTC midnight.
VDailyRound theDailyRound("DMARC reports", VDMARCReportSender::kRoundDelaySeconds,
                          [] { return VDMARCReportSender::SendNow(""); });

constexpr std::int64_t kDaySeconds = 24 * 3600;

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Whether `address` may have the report: an error for a DNS failure (tried again later),
// else true or false with the reason in `why`.
VResult<bool> MayReceive(const std::string& domain, const VDMARCReportAddress& address,
                         std::string& why) {
  const std::string target = address.domain();
  if (!DMARCReportNeedsConsent(domain, target)) {
    return true;
  }
  const std::string name = DMARCReportConsentName(domain, target);
  VResult<std::vector<std::string>> txt = VDNSQuestions::TXT(name);
  if (!txt.ok() && txt.status().text() != "host name is unknown") {
    return txt.status();
  }
  if (txt.ok() && DMARCReportConsentGiven(txt.value())) {
    return true;
  }
  why = "not sent: another organization, and " + name + " has no \"v=DMARC1\" record";
  return false;
}

}  // namespace

bool VDMARCReportSender::SendDomain(const std::string& domain, const Report& report,
                                    const std::string& rua, const std::string& prefix,
                                    std::string& out) {
  const VDMARCReportAddresses addresses = ParseDMARCReportURIs(rua);
  for (const std::string& skipped : addresses.skipped) {
    ServerLog(kLogProblems, "DMARC report %s: skipped %s", prefix, skipped);
    out += prefix + ": skipped " + skipped + "\n";
  }
  if (addresses.mailto.empty()) {
    out += prefix + ": no mailto: report address\n";
    return true;
  }
  if (addresses.mailto.size() > kAddressesMax) {
    out += prefix + ": only the first " + std::to_string(kAddressesMax) + " of " +
           std::to_string(addresses.mailto.size()) + " addresses get the report\n";
  }
  // Every address is checked before any is sent to: a DNS failure sends the whole domain
  // again next round, and no address gets the report twice.
  std::vector<std::pair<const VDMARCReportAddress*, std::string>> decided;
  for (std::size_t i = 0; i < addresses.mailto.size() && i < kAddressesMax; ++i) {
    const VDMARCReportAddress& address = addresses.mailto[i];
    std::string why;
    if (address.sizeLimit != 0 && report.gzipped.size() > address.sizeLimit) {
      why = "not sent: the report (" + std::to_string(report.gzipped.size()) +
            " bytes) exceeds the address's limit of " + std::to_string(address.sizeLimit);
    } else if (VResult<bool> may = MayReceive(domain, address, why); !may.ok()) {
      out += prefix + ": DNS failed, tried again later: " + may.status().text() + "\n";
      ServerLog(kLogProblems, "DMARC report %s: DNS failed, tried again later: %s", prefix,
                may.status().text());
      return false;
    }
    decided.emplace_back(&address, why);
  }
  for (const auto& [address, why] : decided) {
    std::string line = prefix + ": mail to " + address->mailbox + ": ";
    if (why.empty()) {
      const VStatus sent = QueueMail(report, address->mailbox);
      line += sent.ok() ? std::string("sent") : sent.text();
      ServerLog(sent.ok() ? kLogLowLevel : kLogCrashesOnly, "DMARC report %s", line);
    } else {
      line += why;
      ServerLog(kLogProblems, "DMARC report %s", line);
    }
    out += line + "\n";
  }
  return true;
}

void VDMARCReportSender::SendDay(const std::string& day, std::int64_t now, std::string& out) {
  VDMARCReportStore* store = VDMARCReportStore::Running();
  const std::optional<std::int64_t> dayStart = VTLSReportDay::DayStart(day);
  if (store == nullptr || !dayStart) {
    return;
  }
  const std::unique_lock<std::recursive_mutex> files = store->holdFiles();
  // A finished day ends at its last second; today ends now.
  const bool finished = now >= *dayStart + kDaySeconds;
  const std::int64_t end = finished ? *dayStart + kDaySeconds - 1 : now;
  const bool tooOld = now > *dayStart + (kKeepDays + 1) * kDaySeconds;
  VResult<VDMARCReportDay> counts = store->readDay(day);
  if (!counts.ok()) {
    ServerLog(kLogCrashesOnly, "DMARC reports of %s: %s", day, counts.status().text());
    out += day + ": " + counts.status().text() + "\n";
    if (tooOld) {
      store->removeDay(day);
    }
    return;
  }
  if (!SendingEnabled()) {
    out += day + ": not sent, DMARCReportSending is off\n";
    store->removeDay(day);
    return;
  }
  VDMARCReportDay left = counts.value();
  const std::int64_t begin = std::max(*dayStart, counts.value().since());
  const std::string submitter = ServerDomainName;
  const std::string unique = std::to_string(now);
  for (const auto& [domain, domainCounts] : counts.value().domains()) {
    Report report;
    report.policyDomain = domain;
    report.submitter = submitter;
    report.reportID = domain + "." + std::to_string(begin) + "." + unique + "@" + submitter;
    report.fileName = FileName(submitter, domain, begin, end, unique);
    const VDMARCReportDay::ReportHeader header{submitter, SenderAddress(), report.reportID, begin,
                                               end};
    report.gzipped = GzipCompress(VDMARCReportXML::Write(*counts.value().report(domain, header)));
    if (SendDomain(domain, report, domainCounts.reportURIs, day + " " + domain, out)) {
      left.removeDomain(domain);
    }
  }
  if (finished && (left.empty() || tooOld)) {
    store->removeDay(day);
    return;
  }
  if (!finished && left.empty()) {
    left.setSince(end);  // what comes later today is reported from here on
  }
  if (const VStatus kept = store->writeDay(left); !kept.ok()) {
    ServerLog(kLogCrashesOnly, "DMARC reports of %s: %s", day, kept.text());
  }
}

VResult<std::string> VDMARCReportSender::SendNow(std::string_view day) {
  VDMARCReportStore* store = VDMARCReportStore::Running();
  if (store == nullptr) {
    return VStatus::Error("the DMARC report store is not running");
  }
  if (!day.empty() && !VTLSReportDay::DayStart(day)) {
    return VStatus::Error("not a day (YYYY-MM-DD): " + std::string(day));
  }
  std::lock_guard<std::mutex> round(roundLock);
  (void)store->flush();  // today's counts too, when the operator asks for today
  const std::int64_t now = Now();
  const std::string today = VTLSReportDay::DayOf(now);
  std::string out;
  for (const std::string& onFile : store->daysOnFile()) {
    if (day.empty() ? onFile < today : onFile == day) {
      SendDay(onFile, now, out);
    }
  }
  if (out.empty()) {
    out = "no DMARC reports to send\n";
  }
  return out;
}

void VDMARCReportSender::Start() {
  theDailyRound.start();
}

void VDMARCReportSender::Stop() {
  theDailyRound.stop();
}

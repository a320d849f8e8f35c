// The daily round of the TLS reports: which days, which domains, which addresses.

#include "mailauth/VTLSReportSender.h"

#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/VGeneralSettings.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "mailauth/VDNSQuestions.h"
#include "mailauth/VDailyRound.h"
#include "mailauth/VGzip.h"
#include "mailauth/VTLSRPTRecord.h"
#include "mailauth/VTLSReportStore.h"
#include "net/VHTTPClient.h"
#include "net/VTLSContext.h"

namespace {

std::mutex roundLock;  // one round at a time: the thread's and the operator's

// The thread of the rounds after each UTC midnight.
VDailyRound theDailyRound("TLS reports", VTLSReportSender::kRoundDelaySeconds,
                          [] { return VTLSReportSender::SendNow(""); });

constexpr std::int64_t kDaySeconds = 24 * 3600;

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// What one domain's turn came to.
enum class VDomainOutcome { kDone, kRetry };

// The trust file of HTTPS posts: the server's "TLSTrustFile", as an absolute path.
std::string TrustFile() {
  std::string path;
  if (const std::optional<VSettings> settings = GetServerSettings()) {
    (void)settings->getString(path, VTLSContext::ruleTLSTrustFile);
  }
  if (!path.empty() && path.front() != '/') {
    path = std::filesystem::absolute(path).string();
  }
  return path;
}

}  // namespace

VStatus VTLSReportSender::Post(const Report& report, const std::string& url) {
  VHTTPClient client(VHTTPClientOptions{TrustFile(), kHTTPTimeOutSeconds, 64 * 1024});
  VResult<VHTTPClientResponse> response =
      client.request("POST", url, report.gzipped, "application/tlsrpt+gzip");
  if (!response.ok()) {
    return response.status();
  }
  if (response.value().status < 200 || response.value().status > 299) {
    return VStatus::Error("the server answered " + std::to_string(response.value().status));
  }
  return VStatus::OK();
}

void VTLSReportSender::SendDay(const std::string& day, std::string& out) {
  VTLSReportStore* store = VTLSReportStore::Running();
  const std::optional<std::int64_t> begin = VTLSReportDay::DayStart(day);
  if (store == nullptr || !begin) {
    return;
  }
  // Results of the day that arrive during the round wait in memory until it wrote what is left.
  const std::unique_lock<std::recursive_mutex> files = store->holdFiles();
  const bool tooOld = Now() > *begin + (kKeepDays + 1) * kDaySeconds;
  VResult<VTLSReportDay> counts = store->readDay(day);
  if (!counts.ok()) {
    ServerLog(kLogCrashesOnly, "TLS reports of %s: %s", day, counts.status().text());
    out += day + ": " + counts.status().text() + "\n";
    if (tooOld) {
      store->removeDay(day);
    }
    return;
  }
  if (!SendingEnabled()) {
    out += day + ": not sent, TLSReportSending is off\n";
    store->removeDay(day);
    return;
  }
  VTLSReportDay left = counts.value();
  const std::string submitter = ServerDomainName;
  const std::string contact = SenderAddress();
  for (const auto& [domain, policies] : counts.value().domains()) {
    VResult<std::vector<std::string>> txt = VDNSQuestions::TXT("_smtp._tls." + domain);
    std::optional<std::vector<std::string>> addresses;
    if (txt.ok()) {
      addresses = ParseTLSRPTRecords(txt.value());
    } else if (txt.status().text() != "host name is unknown") {
      out += day + " " + domain + ": DNS failed, tried again later: " + txt.status().text() + "\n";
      continue;  // stays in `left`
    }
    left.removeDomain(domain);
    if (!addresses) {
      out += day + " " + domain + ": no TLS reporting record\n";
      continue;
    }
    Report report;
    report.policyDomain = domain;
    report.submitter = submitter;
    report.begin = *begin;
    report.end = *begin + kDaySeconds;
    report.reportID = day + "." + domain + "@" + submitter;
    report.fileName = FileName(submitter, domain, report.begin, report.end);
    report.gzipped = GzipCompress(*counts.value().reportJSON(
        domain, VTLSReportDay::ReportHeader{submitter, contact, report.reportID}));
    for (const std::string& uri : *addresses) {
      const std::optional<std::string> mailbox = MailtoAddress(uri);
      const VStatus sent = mailbox ? QueueMail(report, *mailbox) : Post(report, uri);
      const std::string line = day + " " + domain + ": " + (mailbox ? "mail to " : "POST to ") +
                               (mailbox ? *mailbox : uri) + ": " +
                               (sent.ok() ? std::string("sent") : sent.text());
      ServerLog(sent.ok() ? kLogLowLevel : kLogCrashesOnly, "TLS report %s", line);
      out += line + "\n";
    }
  }
  if (left.empty() || tooOld) {
    store->removeDay(day);
  } else if (const VStatus kept = store->writeDay(left); !kept.ok()) {
    ServerLog(kLogCrashesOnly, "TLS reports of %s: %s", day, kept.text());
  }
}

VResult<std::string> VTLSReportSender::SendNow(std::string_view day) {
  VTLSReportStore* store = VTLSReportStore::Running();
  if (store == nullptr) {
    return VStatus::Error("the TLS report store is not running");
  }
  if (!day.empty() && !VTLSReportDay::DayStart(day)) {
    return VStatus::Error("not a day (YYYY-MM-DD): " + std::string(day));
  }
  std::lock_guard<std::mutex> round(roundLock);
  (void)store->flush();  // today's counts too, when the operator asks for today
  const std::string today = VTLSReportDay::DayOf(Now());
  std::string out;
  for (const std::string& onFile : store->daysOnFile()) {
    if (day.empty() ? onFile < today : onFile == day) {
      SendDay(onFile, out);
    }
  }
  if (out.empty()) {
    out = "no TLS reports to send\n";
  }
  return out;
}

void VTLSReportSender::Start() {
  theDailyRound.start();
}

void VTLSReportSender::Stop() {
  theDailyRound.stop();
}

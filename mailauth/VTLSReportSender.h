#pragma once
// VTLSReportSender: sends the daily SMTP TLS reports (RFC 8460). Shortly after a UTC day ends
// its thread takes every finished day file of the VTLSReportStore; for each domain of the day
// whose _smtp._tls TXT record names report addresses it makes the report (JSON, gzipped) and
// sends it: as mail through the queue to mailto: addresses (multipart/report,
// report-type="tlsrpt", DKIM-signed as the server's own mail is), by HTTPS POST to https:
// addresses. A day's file goes once sent, or after kKeepDays when it cannot be sent (a
// temporary DNS failure keeps it for the next round). "zelmora-admin tls-reports send [DAY]"
// sends at once. With "TLSReportSending" off, nothing is sent and finished days are dropped.
//
// Settings live in the main settings (keeper "TLSReports"), read under a leaf lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"

class VTLSReportSender {
 public:
  static constexpr const char* keyTLSReportSending = "TLSReportSending";
  static constexpr const char* keyTLSReportSender = "TLSReportSender";
  static constexpr std::size_t kAddressMax = 254;
  static constexpr VSettingRule ruleTLSReportSending = VSettingRule::Switch(keyTLSReportSending);
  static constexpr VSettingRule ruleTLSReportSender =
      VSettingRule::Text(keyTLSReportSender, kAddressMax);
  static constexpr VSettingRule settingRules[] = {ruleTLSReportSending, ruleTLSReportSender};
  // A day that cannot be sent is dropped this many days after it ended.
  static constexpr int kKeepDays = 3;
  // How long after midnight (UTC) the round starts: late results of the day are flushed.
  static constexpr int kRoundDelaySeconds = 300;
  static constexpr int kHTTPTimeOutSeconds = 60;

  // Registers the main-settings keeper; before the main settings are read.
  static void Init();
  static void GetSettings(VSettings& settings);
  static bool SetSettings(const VSettings& settings);
  static bool SendingEnabled();
  // "TLSReportSender", or postmaster of the main domain while it is empty.
  static std::string SenderAddress();

  // Starts and stops the thread (after the queue and the store; before them at shutdown).
  static void Start();
  static void Stop();

  // Sends the reports of `day` ("YYYY-MM-DD"); empty: every finished day on file. Returns
  // one line per domain and address for the operator; an error when nothing could be tried.
  static VResult<std::string> SendNow(std::string_view day);

  // ---- Mail (VTLSReportSender_Mail.cpp) -----------------------------------------------------
  struct Report {
    std::string policyDomain;
    std::string submitter;  // our domain ("TLS-Report-Submitter")
    std::string reportID;
    std::string fileName;  // the attachment's name (RFC 8460 5.1)
    std::string gzipped;   // the report, gzipped JSON
    std::int64_t begin = 0;
    std::int64_t end = 0;
  };
  // The report's attachment name: submitter!domain!begin!end.json.gz.
  static std::string FileName(std::string_view submitter, std::string_view domain,
                              std::int64_t begin, std::int64_t end);
  // The whole message (header and body, CR LF line ends) from `from` to `to`.
  static std::string MailText(const Report& report, std::string_view from, std::string_view to,
                              std::uint32_t now, std::uint32_t messageNumber);
  // Queues the report as mail; an error text for the log when it could not be queued.
  static VStatus QueueMail(const Report& report, std::string_view to);

 private:
  // One day's round; lines for the operator are added to `out`.
  static void SendDay(const std::string& day, std::string& out);
  static VStatus Post(const Report& report, const std::string& url);
};

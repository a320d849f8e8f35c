#pragma once
// VDMARCReportSender: sends the daily DMARC aggregate reports (RFC 7489 7.2). Shortly after a
// UTC day ends its thread takes every finished day file of the VDMARCReportStore; for each
// policy domain of the day it makes the report (the "feedback" XML, gzipped) and mails it to
// the mailto: addresses of the record's "rua" tag, through the queue and DKIM-signed as the
// server's own mail is. An address whose size limit the report exceeds gets none; an address
// in another organization gets one only when its "_report._dmarc" record consents (RFC 7489
// 7.1). A DNS failure of that check keeps the domain for the next round; a day's file goes
// once sent, or after kKeepDays when it cannot be.
//
// "zelmora-admin dmarc-reports send [DAY]" sends at once. DAY may be today: the report then
// covers the day so far, and the day's file starts again from that moment (its "since"), so
// the round after midnight reports only what came later. With "DMARCReportSending" off,
// nothing is sent and finished days are dropped.
//
// Settings live in the main settings (keeper "DMARCReports"), read under a leaf lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"

class VDMARCReportSender {
 public:
  static constexpr const char* keyDMARCReportSending = "DMARCReportSending";
  static constexpr const char* keyDMARCReportSender = "DMARCReportSender";
  static constexpr std::size_t kAddressMax = 254;
  static constexpr VSettingRule ruleDMARCReportSending =
      VSettingRule::Switch(keyDMARCReportSending);
  static constexpr VSettingRule ruleDMARCReportSender =
      VSettingRule::Text(keyDMARCReportSender, kAddressMax);
  static constexpr VSettingRule settingRules[] = {ruleDMARCReportSending, ruleDMARCReportSender};
  // A day that cannot be sent is dropped this many days after it ended.
  static constexpr int kKeepDays = 3;
  // How long after midnight (UTC) the round starts: late evaluations of the day are flushed.
  static constexpr int kRoundDelaySeconds = 300;
  // Addresses of one domain's report (the record may list more; the rest are left out).
  static constexpr std::size_t kAddressesMax = 5;

  // Registers the main-settings keeper; before the main settings are read.
  static void Init();
  static void GetSettings(VSettings& settings);
  static bool SetSettings(const VSettings& settings);
  static bool SendingEnabled();
  // "DMARCReportSender", or postmaster of the main domain while it is empty.
  static std::string SenderAddress();

  // Starts and stops the thread (after the queue and the store; before them at shutdown).
  static void Start();
  static void Stop();

  // Sends the reports of `day` ("YYYY-MM-DD", today included); empty: every finished day on
  // file. Returns one line per domain and address for the operator; an error when nothing
  // could be tried.
  static VResult<std::string> SendNow(std::string_view day);

  // ---- Mail (VDMARCReportSender_Mail.cpp) ---------------------------------------------------
  struct Report {
    std::string policyDomain;
    std::string submitter;  // our domain
    std::string reportID;
    std::string fileName;  // the attachment's name (RFC 7489 7.2.1.1)
    std::string gzipped;   // the report, gzipped XML
  };
  // The attachment's name: submitter!domain!begin!end!unique.xml.gz.
  static std::string FileName(std::string_view submitter, std::string_view domain,
                              std::int64_t begin, std::int64_t end, std::string_view unique);
  // The whole message (header and body, CR LF line ends) from `from` to `to`.
  static std::string MailText(const Report& report, std::string_view from, std::string_view to,
                              std::uint32_t now, std::uint32_t messageNumber);
  // Queues the report as mail; an error text for the log when it could not be queued.
  static VStatus QueueMail(const Report& report, std::string_view to);

 private:
  // One day's round at `now` (seconds since 1970); lines for the operator go to `out`.
  static void SendDay(const std::string& day, std::int64_t now, std::string& out);
  // One domain's turn; false when a DNS failure keeps it for the next round.
  static bool SendDomain(const std::string& domain, const Report& report, const std::string& rua,
                         const std::string& prefix, std::string& out);
};

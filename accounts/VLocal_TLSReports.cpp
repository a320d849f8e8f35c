// "VLocal (TLS reports)": the SMTP TLS reports that reach a domain's "TLSReportAddress" are
// summarised per day in the domain's folder, besides being stored as any mail. A report
// delivered again (a retried batch) counts once: the summary knows its report-id.

#include "accounts/VLocal.h"

#include "accounts/VAccountNames.h"
#include "accounts/VDomain.h"
#include "accounts/VLocalMessageSource.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "mailauth/VTLSReportInbox.h"
#include "queue/VMessage.h"

std::optional<std::string> VLocal::ReportMessageText(const messageBatch& batch, std::size_t max) {
  VLocalMessageSource source(batch.theMessage);
  if (!source.isOpen() || source.messageSize() > max) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(source.messageSize()), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    VResult<std::size_t> got = source.readText(have, text.data() + have, text.size() - have);
    if (!got.ok() || got.value() == 0) {
      return std::nullopt;
    }
    have += got.value();
  }
  return text;
}

void VLocal::summariseTLSReports(const std::string& accountName,
                                 const std::vector<messageBatch*>& due) {
  // "name" (the main domain), "name@domain" or "name%domain"; the address is one of its domain
  // (updateOptions sees to that), so the names before the "@" decide.
  const VLoginName login = SplitLoginName(accountName);
  const std::shared_ptr<VDomain> domain = VDomain::FindDomain(login.domain.value_or(""));
  if (domain == nullptr) {
    return;
  }
  const std::string& reportAddress = domain->options()->tlsReportAddress;
  if (reportAddress.empty() ||
      !EqualStringsNoCase(std::string_view(reportAddress).substr(0, reportAddress.find('@')),
                          login.account)) {
    return;
  }
  const std::string folder = JoinPath(domain->directoryName(), VTLSReportInbox::tFolderName);
  for (messageBatch* batch : due) {
    const std::optional<std::string> text = ReportMessageText(*batch, VTLSReportInbox::kMessageMax);
    VResult<VTLSReceivedReport> report =
        text ? VTLSReportInbox::ReportOfMessage(*text)
             : VResult<VTLSReceivedReport>(VStatus::Error("the message cannot be read"));
    if (!report.ok()) {
      log(kLogFailures, "%f to (%s) is no TLS report: %s", batch->theMessage->fileID(), accountName,
          report.status().text());
      continue;
    }
    const VResult<bool> added = VTLSReportInbox::AddToSummary(folder, report.value());
    if (!added.ok()) {
      log(kLogFailures, "%f TLS report not summarised: %s", batch->theMessage->fileID(),
          added.status().text());
    } else if (added.value()) {
      log(kLogMajor, "%f TLS report %s of %s for %s summarised", batch->theMessage->fileID(),
          report.value().reportID, report.value().organization, report.value().day);
    }
  }
}

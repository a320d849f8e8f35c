// "VLocal (DMARC reports)": the DMARC aggregate reports that reach a domain's
// "DMARCReportAddress" are summarised per day in the domain's folder, besides being stored as
// any mail. A report delivered again counts once: the summary knows its reporter and id.
//
// Which sending addresses are ours: "PublicAddress", the addresses of this machine's
// interfaces and the main domain's own addresses (the IP lists). Those are the addresses this
// server sends from; anything else a report names sent mail in the domain's name from
// elsewhere: a forwarder, a mailing list, a service the owner uses, or a forger. Asking the
// domain's SPF record instead would make each delivery wait for lookups, and would call an
// address ours that the record merely allows.

#include "accounts/VLocal.h"

#include "accounts/VAccountNames.h"
#include "accounts/VDomain.h"
#include "auth/VIPLists.h"
#include "core/VGeneralSettings.h"
#include "core/VIPAddress.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "mailauth/VDMARCReportInbox.h"
#include "queue/VMessage.h"

namespace {

bool IsServerAddress(std::string_view text) {
  const std::optional<VIPAddress> address = VIPAddress::Parse(text);
  if (!address) {
    return false;
  }
  const std::optional<VIPAddress> publicAddress =
      VIPAddress::Parse(VGeneralSettings::publicAddress());
  return (publicAddress && *publicAddress == *address) || VIPLists::isLocalIPAddress(*address) ||
         VIPLists::isMainDomainIPAddress(*address);
}

}  // namespace

void VLocal::summariseDMARCReports(const std::string& accountName,
                                   const std::vector<messageBatch*>& due) {
  // As for TLS reports: the address is one of the account's domain, so the names before the
  // "@" decide.
  const VLoginName login = SplitLoginName(accountName);
  const std::shared_ptr<VDomain> domain = VDomain::FindDomain(login.domain.value_or(""));
  if (domain == nullptr) {
    return;
  }
  const std::string& reportAddress = domain->options()->dmarcReportAddress;
  if (reportAddress.empty() ||
      !EqualStringsNoCase(std::string_view(reportAddress).substr(0, reportAddress.find('@')),
                          login.account)) {
    return;
  }
  const std::string folder = JoinPath(domain->directoryName(), VDMARCReportInbox::tFolderName);
  for (messageBatch* batch : due) {
    const std::optional<std::string> text =
        ReportMessageText(*batch, VDMARCReportInbox::kMessageMax);
    VResult<VDMARCAggregateReport> report =
        text ? VDMARCReportInbox::ReportOfMessage(*text)
             : VResult<VDMARCAggregateReport>(VStatus::Error("the message cannot be read"));
    if (!report.ok()) {
      log(kLogFailures, "%f to (%s) is no DMARC report: %s", batch->theMessage->fileID(),
          accountName, report.status().text());
      continue;
    }
    const VDMARCReceivedReport summary =
        VDMARCReportInbox::Summarise(report.value(), IsServerAddress);
    const VResult<bool> added = VDMARCReportInbox::AddToSummary(folder, summary);
    if (!added.ok()) {
      log(kLogFailures, "%f DMARC report not summarised: %s", batch->theMessage->fileID(),
          added.status().text());
    } else if (added.value()) {
      log(kLogMajor, "%f DMARC report %s of %s for %s summarised", batch->theMessage->fileID(),
          summary.reportID, summary.orgName, summary.day);
    }
  }
}

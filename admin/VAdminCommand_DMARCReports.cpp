// "VAdminCommand (DMARCReports)": "dmarc-reports send [DAY]" has the running server send the
// DMARC aggregate reports at once.

#include "admin/VAdminCommand.h"

#include "mailauth/VDMARCReportSender.h"

int VAdminCommand::sendDMARCReports(const std::vector<std::string>& args) {
  if (!live_) {
    return fail("dmarc-reports send needs the running server, which keeps the DMARC results");
  }
  const VResult<std::string> sent = VDMARCReportSender::SendNow(args.size() > 1 ? args[1] : "");
  if (!sent.ok()) {
    return fail(sent.status().text());
  }
  out_ << sent.value();
  return kOK;
}

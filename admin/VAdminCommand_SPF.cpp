// "VAdminCommand (SPF)": the SPF check the server makes of a client, for an administrator who
// asks why a sender passes or fails. It asks the name servers the server would ask.

#include "admin/VAdminCommand.h"

#include <ostream>

#include "core/VIPAddress.h"
#include "core/VServer.h"
#include "dns/VDNR.h"
#include "mailauth/VDNSQuestions.h"
#include "mailauth/VSPF.h"

namespace {

// The MAIL FROM address as SMTP gives it: angle brackets dropped; "" and "<>" are empty.
std::string ReversePath(std::string text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace

int VAdminCommand::checkSPF(const std::vector<std::string>& args) {
  const std::string& ip = args[0];
  if (!VIPAddress::Parse(ip)) {
    return refuseCommandLine("not an IPv4 or IPv6 address: '" + ip + "'");
  }
  const bool ownResolver = startOwnResolver();
  if (!VDNR::isRunning()) {
    return fail("the DNS resolver is not running");
  }
  VSPFCheck check(VDNSQuestions::ForSPF(), ServerDomainName);
  const std::string mailFrom = ReversePath(args[2]);
  const VSPFCheck::Verdict verdict = check.checkSender(ip, args[1], mailFrom);
  const std::string explanation = check.explanation(verdict, ip, args[1], mailFrom);
  if (ownResolver) {
    VDNR::close();
  }
  out_ << VSPFCheck::ResultName(verdict.result) << "\n" << verdict.reason << "\n";
  if (!explanation.empty()) {
    out_ << "explanation: " << explanation << "\n";
  }
  return kOK;
}

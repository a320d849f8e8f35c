// "VAdminCommand (TLS)": "tls-reload" has the running server load its certificate files again,
// "certificates" lists the certificates it serves (without a server: those its files hold),
// and "tls-reports send" has it send the SMTP TLS reports at once.

#include "admin/VAdminCommand.h"

#include <ctime>
#include <ostream>
#include <sstream>

#include "acme/VACMERenewal.h"
#include "acme/VACMEStore.h"
#include "core/VFiles.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "mailauth/VTLSReportSender.h"
#include "net/VTLSCertificateSet.h"
#include "net/VTLSCertificates.h"
#include "net/VTLSContext.h"

namespace {

// The certificate files a server started now would serve, read without starting one.
std::vector<VCertificateInfo> CertificatesOnFile(const std::string& base,
                                                 const std::optional<VSettings>& mainSettings,
                                                 std::ostream& err) {
  std::vector<VCertificateInfo> list;
  const std::string settingsFolder = JoinPath(base, "Settings");
  std::string configured;
  if (mainSettings) {
    (void)mainSettings->getString(configured, VTLSContext::ruleTLSCertificateFile);
  }
  std::string path = configured;
  VCertificateSource source = VCertificateSource::kFile;
  if (configured.empty()) {
    path = JoinPath(settingsFolder, VTLSContext::tGeneratedCertificateName);
    source = VCertificateSource::kSelfSigned;
  } else if (configured.front() != '/') {
    path = JoinPath(base, configured);
  }
  if (!configured.empty() || FileExists(path)) {
    VResult<VCertificateInfo> info = VTLSCertificates::DescribeFile(path, source);
    if (info.ok()) {
      info.value().isDefault = true;
      list.push_back(std::move(info.value()));
    } else {
      err << "zelmora-admin: " << info.status().text() << "\n";
    }
  }
  for (VCertificateInfo& info :
       VTLSCertificates::DescribeStored(JoinPath(settingsFolder, VTLSCertificates::tFolderName))) {
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace

std::pair<std::string, std::string> VAdminCommand::StoredMailHostKeys(
    const std::string& base, const std::optional<VSettings>& mainSettings) {
  std::ostringstream ignored;  // dns-records says nothing of unreadable files
  const std::string host = VTLSCertificateSet::NormalName(MailHostName());
  std::string current;
  for (const VCertificateInfo& info : CertificatesOnFile(base, mainSettings, ignored)) {
    if (info.isDefault && current.empty()) {
      current = info.spkiSHA256;
    } else if (!info.isDefault && VTLSCertificateSet::NormalName(info.name) == host) {
      current = info.spkiSHA256;  // the set's certificate of the name comes first
      break;
    }
  }
  std::string next;
  const VACMEStore store(JoinPath(JoinPath(base, "Settings"), VACMERenewal::tStoreFolderName));
  if (const std::optional<VACMENextKey> kept = store.nextKey(MailHostName())) {
    if (VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::FromPEM(kept->keyPEM); key.ok()) {
      next = key.value()->publicKeySHA256();
    }
  }
  return {current, next};
}

int VAdminCommand::reloadTLS() {
  if (!live_) {
    return fail("tls-reload needs the running server: a server that starts loads the files");
  }
  const VStatus status = VTLSContext::Reload();
  if (!status.ok()) {
    return fail("the TLS certificate was not loaded, the server keeps the one it has: " +
                status.text());
  }
  out_ << "TLS certificate loaded, SHA-256 fingerprint " << VTLSContext::CertificateFingerprint()
       << "\n";
  return kOK;
}

std::vector<VCertificateInfo> VAdminCommand::servedCertificates() {
  return live_ ? VTLSCertificates::Certificates() : CertificatesOnFile(base_, mainSettings_, err_);
}

int VAdminCommand::listCertificates() {
  const std::vector<VCertificateInfo> list = servedCertificates();
  const std::time_t now = std::time(nullptr);
  out_ << "NAME\tISSUER\tEXPIRES\tSOURCE\tNEXT RENEWAL\tNAMES\n";
  for (const VCertificateInfo& info : list) {
    std::string names;
    for (const std::string& name : info.names) {
      names += (names.empty() ? "" : ",") + name;
    }
    out_ << info.name << (info.isDefault ? " (default)" : "") << "\t" << info.issuer << "\t"
         << VTLSCertificates::TimeText(info.notAfter) << "\t" << CertificateSourceName(info.source)
         << "\t" << (info.nextRenewal ? VTLSCertificates::TimeText(*info.nextRenewal) : "-") << "\t"
         << names << "\n";
  }
  for (const VCertificateInfo& info : list) {
    if (info.notAfter - now < VTLSCertificates::kExpiryWarningDays * 24 * 3600) {
      err_ << "zelmora-admin: warning: " << VTLSCertificates::ExpiryWarning(info, now) << "\n";
    }
    // A newer certificate held back: the TLSA records of the mail host do not name its key.
    if (!info.daneWarning.empty()) {
      err_ << "zelmora-admin: " << info.name << ": " << info.daneWarning << "\n";
    }
  }
  return kOK;
}

int VAdminCommand::sendTLSReports(const std::vector<std::string>& args) {
  if (!live_) {
    return fail("tls-reports send needs the running server, which keeps the TLS results");
  }
  const VResult<std::string> sent = VTLSReportSender::SendNow(args.size() > 1 ? args[1] : "");
  if (!sent.ok()) {
    return fail(sent.status().text());
  }
  out_ << sent.value();
  return kOK;
}

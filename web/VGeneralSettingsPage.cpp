// The "General" settings page: the server's time, system and version, the main domain name,
// the host name mail programs connect to (MailHostName), the server's public address, the server
// log level, the delay before a refused login is answered, the table of TLS certificates, and
// the ACME client's settings (web/VACMESettingsForm.cpp).

#include "web/VGeneralSettingsPage.h"

#include <chrono>
#include <ctime>
#include <string>

#include "auth/VIPLists.h"
#include "core/VGeneralSettings.h"
#include "core/VLog.h"
#include "core/VLoginFailure.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VText.h"
#include "core/VUtilities_Address.h"
#include "net/VTLSCertificates.h"
#include "queue/VRFC822.h"
#include "web/VACMESettingsForm.h"
#include "web/VPageRegistries.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr const char* tPageName = "General";
constexpr const char* keyLogField = "Log";
constexpr int kDomainFieldSize = 30;
// Wide enough for the usual IPv6 address of a server, narrow enough for a phone; a longer one
// scrolls within the field.
constexpr int kPublicAddressFieldSize = 24;
constexpr int kDelayFieldSize = 3;

VGeneralSettingsPage& ThePage() {
  static VGeneralSettingsPage page;
  return page;
}

bool registered = false;  // main thread only

// The submitted form, checked whole before anything is applied: a bad field changes nothing.
std::optional<std::string_view> ApplyGeneralForm(const VWebStream& stream) {
  std::int32_t level = theServerLogLevel.load();
  if (stream.getParameterText(0, keyLogField, 0) && !stream.getLogParameter(level)) {
    return ParameterErrorCode;
  }
  std::string domain = ServerDomainName;
  if (stream.getStringParameter(VGeneralSettings::keyDomainName, domain, kAddressStringMax + 2)) {
    if (domain.ends_with('.')) {
      domain.pop_back();  // "host." cannot stand in a HELO or a Message-ID
    }
    // A name that is not a host name would go out in every greeting and Message-ID.
    if (!IsValidHostName(domain) || domain.size() > kAddressStringMax) {
      return ParameterErrorCode;
    }
  }
  std::string hostName = ConfiguredMailHostName();
  if (stream.getStringParameter(VGeneralSettings::keyMailHostName, hostName,
                                kAddressStringMax + 2) &&
      !MailHostNameSetting(hostName)) {
    return ParameterErrorCode;
  }
  std::string publicAddress = VGeneralSettings::publicAddress();
  if (stream.getStringParameter(VGeneralSettings::keyPublicAddress, publicAddress,
                                VGeneralSettings::kPublicAddressMax + 2) &&
      !VGeneralSettings::IsPublicAddressText(publicAddress)) {
    return ParameterErrorCode;
  }
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(VLoginFailure::Delay());
  std::int32_t delaySeconds = static_cast<std::int32_t>(delay.count());
  if (stream.getParameterText(0, VLoginFailure::keyLoginFailureDelay, 0) &&
      !stream.getNumericParameter(VLoginFailure::keyLoginFailureDelay, delaySeconds, 0,
                                  VLoginFailure::kDelayMaxSeconds)) {
    return ParameterErrorCode;
  }
  std::optional<VACMERenewal::Settings> acme = ReadACMEForm(stream);
  if (!acme) {
    return ParameterErrorCode;
  }
  theServerLogLevel = level;
  VACMERenewal::ApplySettings(std::move(*acme));
  const bool renamed = domain != ServerDomainName;
  // The buffer was reserved at start for the longest name: the assignment never moves it
  // while other threads read the name.
  ServerDomainName.assign(domain);
  if (renamed) {
    VIPLists::updateMainDomainIPAddressesLater();  // the new name's addresses are ours now
  }
  (void)SetMailHostName(hostName);  // checked above; announces a new name in force
  AnnounceMailHostName();           // an unset MailHostName follows DomainName
  VLoginFailure::SetDelay(std::chrono::seconds(delaySeconds));
  (void)VGeneralSettings::setPublicAddress(publicAddress);  // checked above
  return UpdateServerSettings().ok() ? UpdatedResultCode : std::string_view("failed to update");
}

// A table row per certificate the server serves; its other names under its own.
std::string CertificateRows() {
  std::string rows;
  const std::time_t now = std::time(nullptr);
  for (const VCertificateInfo& info : VTLSCertificates::Certificates()) {
    std::string others;
    for (const std::string& name : info.names) {
      if (name != info.name) {
        others += (others.empty() ? "" : ", ") + name;
      }
    }
    const bool ending = info.notAfter - now < VTLSCertificates::kExpiryWarningDays * 24 * 3600;
    rows += "<tr><td>" + EscapeHTML(info.name) + (info.isDefault ? " (default)" : "") +
            (others.empty() ? "" : "<br><span class=\"note\">" + EscapeHTML(others) + "</span>") +
            (info.daneWarning.empty()
                 ? ""
                 : "<br><span class=\"warning\">" + EscapeHTML(info.daneWarning) + "</span>") +
            "</td><td>" + EscapeHTML(info.issuer) + "</td><td" +
            (ending ? " class=\"warning\">" : ">") +
            EscapeHTML(VTLSCertificates::TimeText(info.notAfter)) + "</td><td>" +
            EscapeHTML(CertificateSourceName(info.source)) + "</td><td>" +
            EscapeHTML(info.nextRenewal ? VTLSCertificates::TimeText(*info.nextRenewal) : "-") +
            "</td></tr>\n";
  }
  return rows;
}

}  // namespace

std::string CertificateWarningsHTML() {
  std::string html;
  for (const std::string& warning : VTLSCertificates::ExpiryWarnings(std::time(nullptr))) {
    html += "<p class=\"warning\">" + EscapeHTML(warning) + "</p>\n";
  }
  // A certificate for the mail host held back: its key is not published in TLSA.
  for (const VCertificateInfo& info : VTLSCertificates::Certificates()) {
    if (!info.daneWarning.empty()) {
      html += "<p class=\"warning\">" + EscapeHTML(info.daneWarning) + "</p>\n";
    }
  }
  return html;
}

std::optional<VTemplate> VGeneralSettingsPage::webSettings(bool hasParameters, VWebStream& stream,
                                                           std::string_view /*document*/,
                                                           std::uint32_t* /*continueData*/) {
  std::optional<std::string_view> result;
  if (hasParameters) {
    result = ApplyGeneralForm(stream);
  }
  std::optional<VTemplate> page = stream.loadWebFile(tPageName, "html", "Settings");
  if (!page) {
    return std::nullopt;
  }
  std::string now;
  PutRFCDateInBuffer(static_cast<std::uint32_t>(std::time(nullptr)), localTimeDelta.load(), now);
  page->substituteStringWithHTMLEscapes(now, 'T');
  page->substituteStringWithHTMLEscapes(OperatingSystemName, 'O');
  page->substituteStringWithHTMLEscapes(serverVersShort, 'V');
  const VTemplate domainField =
      FormHTMLStringField(VGeneralSettings::keyDomainName, ServerDomainName, false,
                          kDomainFieldSize, static_cast<int>(kAddressStringMax));
  page->substituteData(&domainField, 'D');
  const VTemplate hostField =
      FormHTMLStringField(VGeneralSettings::keyMailHostName, ConfiguredMailHostName(), false,
                          kDomainFieldSize, static_cast<int>(kAddressStringMax));
  page->substituteData(&hostField, 'H');
  const VTemplate addressField = FormHTMLStringField(
      VGeneralSettings::keyPublicAddress, VGeneralSettings::publicAddress(), false,
      kPublicAddressFieldSize, static_cast<int>(VGeneralSettings::kPublicAddressMax));
  page->substituteData(&addressField, 'P');
  const VTemplate logMenu = FormLogMenu(theServerLogLevel.load());
  page->substituteData(&logMenu, 'L');
  const auto delay = std::chrono::duration_cast<std::chrono::seconds>(VLoginFailure::Delay());
  const VTemplate delayField =
      FormHTMLStringField(VLoginFailure::keyLoginFailureDelay, std::to_string(delay.count()), false,
                          kDelayFieldSize, kDelayFieldSize);
  page->substituteData(&delayField, 'F');
  page->substituteText(CertificateRows(), 'C');
  FillACMEForm(*page);
  page->substituteHTMLResultCode(result);
  return page;
}

void VGeneralSettingsPage::init() {
  if (registered || !WebSettingsProcessors) {
    return;
  }
  WebSettingsProcessors->insertObject(&ThePage(), tPageName, true);
  registered = true;
}

void VGeneralSettingsPage::close() {
  if (!registered) {
    return;
  }
  if (WebSettingsProcessors) {
    WebSettingsProcessors->removeObject(&ThePage());
  }
  registered = false;
}

// "Domain/<name>": a domain's settings (what happens to mail for unknown accounts and for
// "all", the reroute address, DKIM signing, its certificate names, the log levels), the DNS records
// it should publish with a check of them, and for a secondary domain its rename and the way to its
// removal. The main domain ("*") is never renamed or removed here.

#include <string>

#include "accounts/VDomain.h"
#include "accounts/VMTASTSPolicy.h"
#include "core/VServer.h"
#include "core/VUtilities_Address.h"
#include "web/VAccountPages.h"
#include "web/VAccountPages_private.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr std::size_t kNewNameMax = 99;

// The index of the stored action text in `names`, 0 when it is none of them.
template <typename Names>
std::int32_t ActionIndex(const VSettings& settings, const char* key, const Names& names) {
  const VSettingsValue* value = settings.find(key);
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  for (std::size_t i = 0; text != nullptr && i < names.size(); ++i) {
    if (*text == names[i]) {
      return static_cast<std::int32_t>(i);
    }
  }
  return 0;
}

template <typename Names>
VTemplate ActionMenu(const char* key, const Names& names, std::int32_t current) {
  std::vector<std::string_view> shown(names.begin(), names.end());
  return FormHTMLMenu(key, {}, shown, current);
}

// Reads the form into `settings`; false when a value is present but not acceptable.
// Absent fields leave their setting as it is.
bool ReadDomainForm(const VWebStream& stream, VSettings& settings) {
  using accountpages::HasField;
  struct Choice {
    const char* key;
    std::size_t count;
    const char* const* names;
  };
  const Choice choices[] = {
      {VDomain::keyMailToUnknown, VDomain::actionsForUnknown.size(),
       VDomain::actionsForUnknown.data()},
      {VDomain::keyMailToAll, VDomain::actionsForAll.size(), VDomain::actionsForAll.data()},
      {VDomain::keyMTASTSMode, kMTASTSModeNames.size(), kMTASTSModeNames.data()},
  };
  for (const Choice& choice : choices) {
    if (!HasField(stream, choice.key)) {
      continue;
    }
    std::int32_t index = 0;
    if (!stream.getNumericParameter(choice.key, index, 0,
                                    static_cast<std::int32_t>(choice.count) - 1)) {
      return false;
    }
    settings.addString(choice.names[index], choice.key);
  }
  if (HasField(stream, VDomain::keyMailRerouteAddress)) {
    const std::string address =
        accountpages::FieldText(stream, VDomain::keyMailRerouteAddress, kAddressStringMax + 1);
    if (address.size() > kAddressStringMax) {
      return false;
    }
    settings.addString(address, VDomain::keyMailRerouteAddress);
  }
  if (HasField(stream, VDomain::keyTLSReportAddress)) {
    const std::string address =
        accountpages::FieldText(stream, VDomain::keyTLSReportAddress, kAddressStringMax + 1);
    if (address.size() > kAddressStringMax) {
      return false;
    }
    settings.addString(address, VDomain::keyTLSReportAddress);
  }
  if (HasField(stream, VDomain::keyDMARCReportAddress)) {
    const std::string address =
        accountpages::FieldText(stream, VDomain::keyDMARCReportAddress, kAddressStringMax + 1);
    if (address.size() > kAddressStringMax) {
      return false;
    }
    settings.addString(address, VDomain::keyDMARCReportAddress);
  }
  // The signing switch is a checkbox, absent when off: it is read with the selectors field,
  // which the page always sends.
  if (HasField(stream, VDomain::keyDKIMSelectors)) {
    const std::string selectors =
        accountpages::FieldText(stream, VDomain::keyDKIMSelectors, VDomain::kDKIMSelectorsMax + 1);
    if (!CheckSettingValue(VDomain::ruleDKIMSelectors, selectors).ok()) {
      return false;
    }
    settings.addString(selectors, VDomain::keyDKIMSelectors);
    bool sign = false;
    (void)stream.getBooleanParameter(VDomain::keyDKIMSign, sign);
    settings.addBoolean(sign, VDomain::keyDKIMSign);
  }
  // A checkbox too: read when the form's Update button came with it.
  if (HasField(stream, "Update")) {
    bool names = false;
    (void)stream.getBooleanParameter(VDomain::keyCertificateNames, names);
    settings.addBoolean(names, VDomain::keyCertificateNames);
  }
  if (!accountpages::ReadDNSUpdateForm(stream, settings)) {
    return false;
  }
  for (const char* key : {VDomain::keyAccountsLogLevel, VDomain::keyMailboxesLogLevel}) {
    if (!HasField(stream, key)) {
      continue;
    }
    std::int32_t level = 0;
    if (!stream.getLogParameter(level, key)) {
      return false;
    }
    settings.addInt(level, key);
  }
  return true;
}

std::string RenameAndRemoveControls() {
  return "<TR><TD><INPUT TYPE=\"submit\" NAME=\"Remove\" VALUE=\"Remove Domain\"></TD>"
         "<TD><LABEL>New Domain Name: <INPUT TYPE=\"text\" NAME=\"NewName\" SIZE=\"18\" "
         "MAXLENGTH=\"31\"></LABEL> <INPUT TYPE=\"submit\" NAME=\"Rename\" "
         "VALUE=\"Rename Domain\"></TD></TR>\r\n<TR><TD colspan=\"2\"><HR></TD></TR>\r\n";
}

}  // namespace

std::optional<VTemplate> VDomainSettingWeb::webSettings(bool hasParameters, VWebStream& stream,
                                                        std::string_view document,
                                                        std::uint32_t* /*continueData*/) {
  using namespace accountpages;
  const std::string_view marker = PageArgument(document, VAccountPages::tOneDomainPage);
  const std::shared_ptr<VDomain> domain = DomainOfMarker(marker);
  if (!domain) {
    return std::nullopt;
  }
  const bool named = !domain->isMain();
  std::optional<std::string> result;
  // "Check" looks the DNS records up and changes nothing; so do "ShowTLSDay" and
  // "ShowDMARCDay".
  const bool checkDNS = hasParameters && HasField(stream, "Check");
  const bool showTLSDay = hasParameters && HasField(stream, "ShowTLSDay");
  const bool showDMARCDay = hasParameters && HasField(stream, "ShowDMARCDay");
  if (checkDNS || showTLSDay || showDMARCDay) {
    // Nothing to apply.
  } else if (hasParameters && (HasField(stream, "Remove") || HasField(stream, "Rename"))) {
    if (!named) {
      result = std::string(ParameterErrorCode);
    } else if (HasField(stream, "Remove")) {
      return JumpPage(stream, "DomainRemoveJump", {{'N', domain->name()}});
    } else {
      const std::string newName = FieldText(stream, "NewName", kNewNameMax);
      const VStatus renamed = VDomain::RenameDomain(domain->name(), newName);
      if (renamed.ok()) {
        return JumpPage(stream, "DomainRenameJump", {{'N', newName}});
      }
      result = renamed.text();
    }
  } else if (hasParameters) {
    VSettings settings = *domain->options()->settings;
    if (!ReadDomainForm(stream, settings)) {
      result = std::string(ParameterErrorCode);
    } else {
      const VStatus updated = domain->updateOptions(settings);
      result = updated.ok() ? std::string(UpdatedResultCode) : std::string(updated.text());
    }
  }
  std::optional<VTemplate> page = LoadPage(stream, VAccountPages::tOneDomainPage);
  if (!page) {
    return std::nullopt;
  }
  const std::shared_ptr<const VDomain::Options> options = domain->options();
  const VTemplate accountsLog =
      FormLogMenuWithName(options->accountsLogLevel, VDomain::keyAccountsLogLevel);
  page->substituteData(&accountsLog, 'A');
  const VTemplate mailboxesLog =
      FormLogMenuWithName(options->mailboxesLogLevel, VDomain::keyMailboxesLogLevel);
  page->substituteData(&mailboxesLog, 'B');
  const VTemplate unknownMenu = ActionMenu(
      VDomain::keyMailToUnknown, VDomain::actionsForUnknown,
      ActionIndex(*options->settings, VDomain::keyMailToUnknown, VDomain::actionsForUnknown));
  page->substituteData(&unknownMenu, 'J');
  const VTemplate allMenu =
      ActionMenu(VDomain::keyMailToAll, VDomain::actionsForAll,
                 ActionIndex(*options->settings, VDomain::keyMailToAll, VDomain::actionsForAll));
  page->substituteData(&allMenu, 'L');
  std::string reroute;
  (void)options->settings->getString(reroute, kAddressStringMax, VDomain::keyMailRerouteAddress);
  const VTemplate rerouteField =
      FormHTMLStringField(VDomain::keyMailRerouteAddress, reroute, false, 30, kAddressStringMax);
  page->substituteData(&rerouteField, 'R');
  std::string selectors;
  (void)options->settings->getString(selectors, VDomain::kDKIMSelectorsMax,
                                     VDomain::keyDKIMSelectors);
  const VTemplate selectorsField =
      FormHTMLStringField(VDomain::keyDKIMSelectors, selectors, false, 30,
                          static_cast<int>(VDomain::kDKIMSelectorsMax));
  page->substituteData(&selectorsField, 'G');
  const VTemplate signBox = FormHTMLCheckBox(VDomain::keyDKIMSign, 1, options->dkimSign);
  page->substituteData(&signBox, 'K');
  const VTemplate namesBox =
      FormHTMLCheckBox(VDomain::keyCertificateNames, 1, options->certificateNames);
  page->substituteData(&namesBox, 'C');
  // The mode as read (any letter case is accepted in the file), not the stored text.
  const VTemplate mtaSTSMenu = ActionMenu(VDomain::keyMTASTSMode, kMTASTSModeNames,
                                          static_cast<std::int32_t>(options->mtaSTSMode));
  page->substituteData(&mtaSTSMenu, 'T');
  const VTemplate reportAddressField = FormHTMLStringField(
      VDomain::keyTLSReportAddress, options->tlsReportAddress, false, 30, kAddressStringMax);
  page->substituteData(&reportAddressField, 'Q');
  page->substituteString(
      DomainTLSReportsHTML(*domain, showTLSDay ? FieldText(stream, "TLSDay", 10) : std::string()),
      'P');
  FillDNSUpdateFields(*page, *domain);
  const VTemplate dmarcAddressField = FormHTMLStringField(
      VDomain::keyDMARCReportAddress, options->dmarcReportAddress, false, 30, kAddressStringMax);
  page->substituteData(&dmarcAddressField, 'Y');
  page->substituteString(
      DomainDMARCReportsHTML(*domain,
                             showDMARCDay ? FieldText(stream, "DMARCDay", 10) : std::string()),
      'Z');
  page->substituteString(named ? RenameAndRemoveControls() : std::string(), 'S');
  page->substituteString(DomainDNSHTML(*domain, checkDNS), 'N');
  page->substituteStringWithHTMLEscapes(DomainMarker(*domain), 'D');
  page->substituteStringWithHTMLEscapes(named ? domain->name() : ServerDomainName, 'X');
  page->substituteHTMLResultCode(result);
  return page;
}

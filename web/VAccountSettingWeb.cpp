// "User/<domain>/<account>": an account's settings (real name, password, switches, size
// limit), its rename and the way to its removal. The password is never shown: its field is
// always empty, and an empty field leaves the stored password as it is. A password typed
// here is stored as a hash unless the account requires or allows APOP (VAccount).

#include <limits>
#include <string>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "web/VAccountPages.h"
#include "web/VAccountPages_private.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr std::size_t kNewNameMax = 99;

struct VSwitchField {
  const char* key;
  char letter;
  bool fallback;  // when the setting is missing
};

constexpr VSwitchField kSwitches[] = {
    {VAccount::keyAccountEnabled, 'E', true},  {VAccount::keyLoginEnabled, 'G', true},
    {VAccount::keyUseAppPassword, 'B', false}, {VAccount::keyUseSysPassword, 'W', true},
    {VAccount::keyRequireAPOP, 'O', false},    {VAccount::keyAllowAPOP, 'K', false},
};

// "TIME from ADDRESS over PROTOCOL" from the account's info, or "never".
std::string LoginText(const VAccount& account, const char* timeKey, const char* addressKey,
                      const char* protocolKey) {
  const auto text = [&account](const char* key) {
    const std::optional<VSettingsValue> value = account.getInfoForKey(key);
    return value && value->asString() != nullptr ? *value->asString() : std::string();
  };
  const std::string when = text(timeKey);
  if (when.empty()) {
    return "never";
  }
  std::string line = when + " GMT from " + text(addressKey);
  if (const std::string protocol = text(protocolKey); !protocol.empty()) {
    line += " over " + protocol;
  }
  return line;
}

void FillLoginsAndSending(VTemplate& page, const VAccount& account) {
  page.substituteStringWithHTMLEscapes(
      LoginText(account, VAccount::keyLastLogin, VAccount::keyLastAddress,
                VAccount::keyLastProtocol),
      'L');
  page.substituteStringWithHTMLEscapes(
      LoginText(account, VAccount::keyLastFailedLogin, VAccount::keyLastFailedAddress,
                VAccount::keyLastFailedProtocol),
      'f');
  const VAccount::SendingLimits limits = account.sendingLimits();
  const VAccount::SendingCounts counts = account.sendingCounts();
  page.substituteString(std::to_string(counts.messages), 'm');
  page.substituteString(std::to_string(limits.maxMessages), 'l');
  page.substituteString(std::to_string(counts.newRecipients), 'n');
  page.substituteString(std::to_string(limits.maxNewRecipients), 'k');
  const std::optional<VSettingsValue> refused = account.getInfoForKey(VAccount::keySendingRefused);
  page.substituteStringWithHTMLEscapes(
      refused && refused->asString() != nullptr ? *refused->asString() : std::string("none"), 'x');
}

// Reads the form into `settings`; false when a value is present but not acceptable.
bool ReadAccountForm(const VWebStream& stream, VSettings& settings) {
  using accountpages::FieldText;
  using accountpages::HasField;
  if (HasField(stream, VAccount::keyRealName)) {
    const std::string realName =
        FieldText(stream, VAccount::keyRealName, VAccount::kRealNameMax + 1);
    if (realName.size() > VAccount::kRealNameMax) {
      return false;
    }
    settings.addString(realName, VAccount::keyRealName);
  }
  // Taken whole or not at all: a password cut short would not be the one typed.
  const std::string password = FieldText(stream, VAccount::keyPassword, VAccount::kPasswordMax + 1);
  if (password.size() > VAccount::kPasswordMax) {
    return false;
  }
  if (!password.empty()) {
    settings.addString(password, VAccount::keyPassword);
  }
  for (const VSwitchField& field : kSwitches) {
    bool checked = false;
    (void)stream.getBooleanParameter(field.key, checked);
    settings.addBoolean(checked, field.key);
  }
  if (HasField(stream, VAccount::keyMaxAccountSize)) {
    std::int32_t size = 0;
    if (!stream.getNumericParameter(VAccount::keyMaxAccountSize, size, -1,
                                    std::numeric_limits<std::int32_t>::max())) {
      return false;
    }
    settings.addInt(size, VAccount::keyMaxAccountSize);
  }
  return true;
}

// The way to the account's rights: a link for a Master administrator, the only one that
// page lets in; for anybody else its name alone, so the link never leads to a refusal.
std::string RightsEntry(const VAccount& account, const VDomain& domain, bool mayOpenRights) {
  if (!domain.isMain()) {
    return "---";
  }
  if (!mayOpenRights) {
    return "Access Rights (Master only)";
  }
  return "<A HREF=\"/Master/UserRights/" + EscapeHTML(account.name()) + ".html\">Access Rights</A>";
}

void FillAccountPage(VTemplate& page, const VAccount& account, const VDomain& domain,
                     bool mayOpenRights, std::optional<std::string_view> result) {
  const std::string marker = accountpages::DomainMarker(domain);
  const VSettings& options = *account.options();
  page.substituteString(RightsEntry(account, domain, mayOpenRights), 'R');
  page.substituteString(domain.isMain()
                            ? std::string()
                            : "in <A HREF=\"../../UserList/" + EscapeHTML(domain.name()) +
                                  ".html\">domain " + EscapeHTML(domain.name()) + "</A>",
                        'F');
  page.substituteStringWithHTMLEscapes(account.name(), 'A');
  page.substituteStringWithHTMLEscapes(domain.isMain() ? std::string() : domain.name(), 'D');
  std::int32_t maxSize = -1;
  (void)options.getInt(maxSize, -1, std::numeric_limits<std::int32_t>::max(),
                       VAccount::keyMaxAccountSize);
  const VTemplate sizeMenu = FormHTMLSizeMenu(VAccount::keyMaxAccountSize, maxSize);
  page.substituteData(&sizeMenu, 'Z');
  std::int64_t used = -1;
  page.substituteString(account.getIntInfo(used, VAccount::keyStorageUsed) && used >= 0
                            ? std::to_string(used)
                            : std::string("???"),
                        'z');
  std::string realName;
  (void)options.getString(realName, VAccount::kRealNameMax, VAccount::keyRealName);
  const VTemplate realNameField = FormHTMLStringField(VAccount::keyRealName, realName, false, 30,
                                                      static_cast<int>(VAccount::kRealNameMax));
  page.substituteData(&realNameField, 'N');
  const VTemplate passwordField = FormHTMLStringField(VAccount::keyPassword, "", true, 36,
                                                      static_cast<int>(VAccount::kPasswordMax));
  page.substituteData(&passwordField, 'P');
  for (const VSwitchField& field : kSwitches) {
    bool on = field.fallback;
    (void)options.getBoolean(on, field.key);
    const VTemplate box = FormHTMLCheckBox(field.key, 1, on);
    page.substituteData(&box, field.letter);
  }
  FillLoginsAndSending(page, account);
  page.substituteHTMLResultCode(result);
}

}  // namespace

std::optional<VTemplate> VAccountSettingWeb::webSettings(bool hasParameters, VWebStream& stream,
                                                         std::string_view document,
                                                         std::uint32_t* /*continueData*/) {
  using namespace accountpages;
  const auto names = SplitDomainAndAccount(PageArgument(document, VAccountPages::tOneAccountPage));
  if (!names) {
    return std::nullopt;
  }
  const std::shared_ptr<VDomain> domain = DomainOfMarker(names->first);
  if (!domain) {
    return std::nullopt;
  }
  const std::string accountName(names->second);
  VResult<VAccountHandle> opened = domain->openAccount(accountName);
  if (!opened.ok()) {
    return std::nullopt;
  }
  VAccountHandle account = std::move(opened.value());
  std::optional<std::string> result;
  if (hasParameters && !MayChangeAccount(stream, *account)) {
    result = VAccountPages::tMasterRequired;
  } else if (hasParameters && HasField(stream, "Remove")) {
    return JumpPage(stream, "UserRemoveJump",
                    {{'N', account->name()}, {'D', DomainMarker(*domain)}});
  } else if (hasParameters && HasField(stream, "Rename")) {
    const std::string newName = FieldText(stream, "NewName", kNewNameMax);
    // An open account cannot be renamed: this page lets go of it first.
    account.reset();
    const VStatus renamed = domain->renameAccount(accountName, newName);
    if (renamed.ok()) {
      return JumpPage(stream, "UserRenameJump", {{'N', newName}, {'D', DomainMarker(*domain)}});
    }
    result = renamed.text();
    opened = domain->openAccount(accountName);
    if (!opened.ok()) {
      return std::nullopt;
    }
    account = std::move(opened.value());
  } else if (hasParameters) {
    VSettings settings = *account->options();
    if (!ReadAccountForm(stream, settings)) {
      result = std::string(ParameterErrorCode);
    } else {
      result = account->updateOptions(settings) ? std::string(UpdatedResultCode)
                                                : std::string(VAccountPages::tFailedToUpdate);
    }
  }
  std::optional<VTemplate> page = LoadPage(stream, VAccountPages::tOneAccountPage);
  if (page) {
    FillAccountPage(*page, *account, *domain, stream.loginHasAccess(VAccount::tMasterAccess),
                    result);
  }
  return page;
}

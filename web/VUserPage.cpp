/*
 * Builds the account's own page from the account.html template. Produce loads the template and the
 * stored rules, applies a posted form through ApplyForm, then Fill puts the account name, the
 * result line, the quota, the rules and the form fields into the template. ApplyForm dispatches on
 * the Action field either to the password change or to one of four rule edits; each edit works on
 * a copy of the stored rules and saves it through Saved. VShown carries what the forms show
 * between these steps: the stored rules after a save, or a refused form's values so the user can
 * correct them.
 */
#include "web/VUserPage.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "accounts/VUserRules.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "web/VWebStream.h"

namespace {

// What a posted form came to: a line above the forms, green or red.
struct VFormResult {
  std::string text;
  // Fill shows true as a status line with class ok and false as an alert with class error.
  bool ok = true;
};

// What the page shows in its forms: the stored state, or a refused form as it was sent.
struct VShown {
  VUserRules rules;
  // From stays selected in the field menu until a filter form is posted.
  std::string field = "From";  // the rule being added
  std::string contains;
  std::string folder;
};

// Reads the first value of key; a missing field gives an empty string, the same as an empty one.
std::string Field(const VWebStream& stream, std::string_view key, std::size_t max) {
  // One byte more than allowed, so that check() refuses a long text instead of cutting it.
  return stream.getParameterText(max + 1, key, 0).value_or(std::string());
}

std::string Trimmed(std::string text) {
  // Only spaces and tabs are stripped: "  Away " becomes "Away", and an all-blank text becomes
  // empty.
  const std::size_t first = text.find_first_not_of(" \t");
  const std::size_t last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

bool Checked(const VWebStream& stream, std::string_view key) {
  bool checked = false;
  (void)stream.getBooleanParameter(key, checked);
  return checked;
}

// The mailboxes a rule may file into: every one but INBOX, where mail goes anyway.
std::vector<std::string> Folders(const VAccount& account) {
  std::vector<std::string> folders;
  // A non-folder account or a failed listing gives an empty list, which Fill shows as a hint and
  // AddFilter refuses.
  if (!account.isFolderAccount()) {
    return folders;
  }
  for (std::string& name : account.listMailboxes("*", "").value_or(std::vector<std::string>())) {
    // Names ending in a slash are skipped along with INBOX in any letter case; sorting keeps the
    // menu order stable.
    if (!name.empty() && name.back() != '/' && !EqualStringsNoCase(name, VAccount::tInbox)) {
      folders.push_back(std::move(name));
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::string SizeText(std::int64_t bytes) {
  constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " bytes";
  }
  // Divides by 1024 until below 1024 or at TB, then rounds to tenths: 1536 bytes give "1.5 KB",
  // 3221225472 give "3.0 GB".
  double size = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (size >= 1024 && unit + 1 < std::size(kUnits)) {
    size /= 1024;
    ++unit;
  }
  const auto tenths = static_cast<std::int64_t>(size * 10 + 0.5);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

VFormResult Saved(const VAccount& account, const VUserRules& rules, VShown& shown,
                  std::string_view what) {
  // On failure the status text becomes the red line and shown.rules is left for the caller to set.
  VResult<VUserRules::Saved> saved = VUserRules::Save(account, rules);
  if (!saved.ok()) {
    return {saved.status().text(), false};
  }
  account.log(kLogMajor, "the account's own page saved: %s", what);
  shown.rules = rules;
  // other names a Sieve script that stays active in place of the saved one, so the save succeeds
  // but the message says it does not act yet.
  if (saved.value().other) {
    return {std::string(what) + " saved. Your own script \"" + *saved.value().other +
                "\" stays active, so these settings do not act until you activate \"" +
                VUserRules::tScriptName + "\" again.",
            true};
  }
  return {std::string(what) + " saved.", true};
}

VFormResult ApplyPassword(const VWebStream& stream, VAccount& account) {
  const std::string old = Field(stream, "OldPassword", VAccount::kPasswordMax);
  const std::string fresh = Field(stream, "NewPassword", VAccount::kPasswordMax);
  const std::string again = Field(stream, "NewPasswordAgain", VAccount::kPasswordMax);
  // The checks run as empty, too long, mismatch, then the current password, so a wrong current
  // password is only reported once the new one is acceptable.
  if (fresh.empty()) {
    return {"The new password is empty; the password was not changed.", false};
  }
  if (fresh.size() > VAccount::kPasswordMax) {
    return {"The new password is longer than " + std::to_string(VAccount::kPasswordMax) +
                " characters; the password was not changed.",
            false};
  }
  if (fresh != again) {
    return {"The two new passwords differ; the password was not changed.", false};
  }
  // A false return is logged and reported to the user as a wrong current password.
  if (!account.changePassword(old, std::nullopt, fresh)) {
    account.log(kLogProblems, "password not changed on the account's own page");
    return {"The current password is not right; the password was not changed.", false};
  }
  account.log(kLogMajor, "password changed on the account's own page");
  return {"Password changed. Your browser will ask for the new one.", true};
}

VFormResult ApplyForm(const VWebStream& stream, VAccount& account, VShown& shown) {
  // A missing or unknown Action falls through every branch to the not-recognised reply.
  const std::string action = Field(stream, VUserPage::tAction, 20);
  if (action == "Password") {
    return ApplyPassword(stream, account);
  }
  // Edits work on this copy, so a refused save leaves shown.rules as stored until a branch copies
  // the sent values in.
  VUserRules rules = shown.rules;
  if (action == "Vacation") {
    rules.vacationOn = Checked(stream, "VacationOn");
    rules.vacationSubject = Trimmed(Field(stream, "Subject", VUserRules::kSubjectMax));
    rules.vacationText = Field(stream, "Reply", VUserRules::kReplyMax);
    rules.vacationFirstDay = Trimmed(Field(stream, "FirstDay", 10));
    rules.vacationLastDay = Trimmed(Field(stream, "LastDay", 10));
    VFormResult result = Saved(account, rules, shown, "Vacation reply");
    shown.rules = rules;  // refused, it is shown as sent, to be put right
    return result;
  }
  if (action == "Forward") {
    rules.forwardTo = Trimmed(Field(stream, "ForwardTo", VUserRules::kAddressMax));
    rules.forwardKeep = Checked(stream, "Keep");
    VFormResult result = Saved(account, rules, shown, "Forwarding");
    // As with Vacation, the sent values are shown whether or not the save succeeded.
    shown.rules = rules;
    return result;
  }
  if (action == "AddFilter") {
    // The sent field, text and folder go into shown first, so a refused rule reappears in the add
    // form as typed.
    shown.field = Field(stream, "Field", 10);
    shown.contains = Field(stream, "Contains", VUserRules::kContainsMax);
    shown.folder = Field(stream, "Folder", VUserRules::kFolderMax);
    const std::vector<std::string> folders = Folders(account);
    // The folder must be one the account lists now; with no folders, every rule is refused here.
    if (std::find(folders.begin(), folders.end(), shown.folder) == folders.end()) {
      return {"Choose one of your folders for the rule.", false};
    }
    rules.filters.push_back({shown.field, shown.contains, shown.folder});
    VFormResult result = Saved(account, rules, shown, "Filter rule");
    // Only a saved rule clears the text box; field and folder stay selected for the next rule.
    if (result.ok) {
      shown.contains.clear();
    }
    return result;
  }
  if (action == "RemoveFilter") {
    std::int32_t index = 0;
    const std::string contains = Field(stream, "RuleText", VUserRules::kContainsMax);
    // The rule's text must still be the one shown: another window may have changed the list.
    if (!stream.getNumericParameter("Index", index, 0, VUserRules::kFiltersMax) ||
        static_cast<std::size_t>(index) >= rules.filters.size() ||
        rules.filters[static_cast<std::size_t>(index)].contains != contains) {
      return {"That rule is no longer there; the list below is the current one.", false};
    }
    rules.filters.erase(rules.filters.begin() + index);
    // On success Saved copies the shortened list into shown; on failure the stored list stays
    // shown.
    return Saved(account, rules, shown, "Filter rules");
  }
  return {"The form was not recognised; nothing was changed.", false};
}

std::string QuotaHTML(const VAccount& account, std::string& bar) {
  std::int64_t used = 0;
  (void)account.getIntInfo(used, VAccount::keyStorageUsed);
  used = std::max<std::int64_t>(used, 0);
  std::int32_t limit = -1;
  (void)account.options()->getInt(limit, VAccount::ruleMaxAccountSize);
  // A negative limit, including the -1 left by a failed read, means no limit and no progress bar.
  if (limit < 0) {
    bar.clear();
    return EscapeHTML(SizeText(used) + " (no limit)");
  }
  // A limit of 0 counts as full; otherwise used 50 with limit 200 gives 25, capped at 100.
  const std::int64_t percent = limit == 0 ? 100 : std::min<std::int64_t>(used * 100 / limit, 100);
  // The bar's value is capped at the limit and its max kept at least 1, so the element stays in
  // range.
  bar = "<progress class=\"quota\" value=\"" + std::to_string(std::min<std::int64_t>(used, limit)) +
        "\" max=\"" + std::to_string(std::max(limit, 1)) + "\">" + std::to_string(percent) +
        "%</progress>";
  return EscapeHTML(SizeText(used) + " of " + SizeText(limit) + " (" + std::to_string(percent) +
                    "%)");
}

std::string RulesHTML(const VUserRules& rules) {
  if (rules.filters.empty()) {
    return "<p class=\"note\">No rules yet.</p>";
  }
  std::string html = "<ul class=\"rules\">";
  for (std::size_t i = 0; i < rules.filters.size(); ++i) {
    const VUserRules::Filter& filter = rules.filters[i];
    // Every text from the rule is escaped, including the hidden RuleText copy that RemoveFilter
    // compares with the stored text.
    html += "<li><span>When <b>" + EscapeHTML(filter.field) + "</b> contains <b>" +
            EscapeHTML(filter.contains) + "</b>, move it to <b>" + EscapeHTML(filter.folder) +
            "</b></span><form action=\"/account/\" method=\"post\">"
            "<input type=\"hidden\" name=\"Token\" value=\"^%\">"
            "<input type=\"hidden\" name=\"Index\" value=\"" +
            std::to_string(i) + "\"><input type=\"hidden\" name=\"RuleText\" value=\"" +
            EscapeHTML(filter.contains) +
            "\"><button type=\"submit\" name=\"Action\" value=\"RemoveFilter\">Remove</button>"
            "</form></li>";
  }
  return html + "</ul>";
}

std::string OptionsHTML(const std::vector<std::string>& values, std::string_view selected) {
  std::string html;
  for (const std::string& value : values) {
    html += "<option value=\"" + EscapeHTML(value) + "\"" + (value == selected ? " selected" : "") +
            ">" + EscapeHTML(value) + "</option>";
  }
  return html;
}

void Fill(VTemplate& page, const VAccount& account, const VShown& shown,
          const std::optional<VFormResult>& result) {
  const VUserRules& rules = shown.rules;
  const VDomain& domain = account.inDomain();
  // An account in the main domain is shown under the server's domain name rather than the domain's
  // own name.
  page.substituteStringWithHTMLEscapes(
      account.name() + "@" + (domain.isMain() ? ServerDomainName : domain.name()), 'A');
  // The alert role makes screen readers announce a refusal at once; the status role announces a
  // success without interrupting.
  page.substituteString(
      result ? std::string("<p class=\"result ") +
                   (result->ok ? "ok\" role=\"status\">" : "error\" role=\"alert\">") +
                   EscapeHTML(result->text) + "</p>"
             : std::string(),
      'M');
  const std::optional<std::string> other = VUserRules::OtherActiveScript(account);
  page.substituteString(
      other ? "<p class=\"notice\">Your own Sieve script <b>" + EscapeHTML(*other) +
                  "</b> is active: it was chosen with a Sieve program and runs instead of the "
                  "settings on this page. This page still saves them, as the script "
                  "<b class=\"nowrap\">" +
                  std::string(VUserRules::tScriptName) + "</b>.</p>"
            : std::string(),
      'O');
  // QuotaHTML fills bar as a side effect, so it must run before bar is put into the 'U' slot.
  std::string bar;
  page.substituteString(QuotaHTML(account, bar), 'Q');
  page.substituteString(bar, 'U');
  page.substituteString(rules.vacationOn ? " checked" : "", 'V');
  page.substituteStringWithHTMLEscapes(rules.vacationSubject, 'S');
  page.substituteStringWithHTMLEscapes(rules.vacationText, 'T');
  page.substituteStringWithHTMLEscapes(rules.vacationFirstDay, 'F');
  page.substituteStringWithHTMLEscapes(rules.vacationLastDay, 'E');
  page.substituteStringWithHTMLEscapes(rules.forwardTo, 'W');
  page.substituteString(rules.forwardKeep ? " checked" : "", 'K');
  page.substituteString(RulesHTML(rules), 'X');
  // The field menu lists VUserRules::tFields and marks the field last sent, or From by default.
  page.substituteString(
      OptionsHTML({std::begin(VUserRules::tFields), std::end(VUserRules::tFields)}, shown.field),
      'Y');
  page.substituteStringWithHTMLEscapes(shown.contains, 'C');
  const std::vector<std::string> folders = Folders(account);
  // With no folders the menu holds one empty choice, which AddFilter then refuses because empty
  // names are never in the folder list.
  page.substituteString(folders.empty() ? "<option value=\"\">(no folders yet: make one in your "
                                          "mail program)</option>"
                                        : OptionsHTML(folders, shown.folder),
                        'Z');
}

}  // namespace

std::optional<VTemplate> VUserPage::Produce(VWebStream& stream, VAccount& account, bool posted) {
  // A missing page file returns none before any posted form is applied, so nothing is changed.
  std::optional<VTemplate> page = stream.loadWebFile(tPageFile, std::nullopt, std::nullopt);
  if (!page) {
    return std::nullopt;
  }
  VShown shown;
  const std::optional<VUserRules> stored = VUserRules::Load(account);
  std::optional<VFormResult> result;
  // A posted form is not applied here, and the forms show VShown's defaults together with the
  // error line.
  if (!stored) {
    // Saving now could replace settings this page cannot show.
    result = VFormResult{"Your settings cannot be read just now; nothing was changed.", false};
  } else {
    shown.rules = *stored;
    if (posted) {
      result = ApplyForm(stream, account, shown);
    }
  }
  Fill(*page, account, shown, result);
  return page;
}

#include "access/VIMAPInput.h"

#include <algorithm>

#include "access/VAccessModule.h"
#include "access/VIMAP.h"
#include "access/VIMAPSyntax.h"
#include "accounts/VAccount.h"
#include "accounts/VLogin.h"
#include "auth/VIPLists.h"
#include "core/VCharsets.h"
#include "core/VLoginFailure.h"
#include "core/VMetrics.h"

namespace {

// The info key that says the account's mailbox names are in UTF-8.
constexpr const char* keyMailboxNamesInUTF8 = "#MailboxNamesInUTF8";

// The name with its last component in UTF-8 when that was stored in modified UTF-7, as
// clients wrote names before the server decoded them; none when it needs no change.
std::optional<std::string> DecodedLastComponent(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (leaf.find('&') == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::string> decoded = MailboxNameFromModifiedUTF7(leaf);
  if (!decoded || *decoded == leaf) {
    return std::nullopt;
  }
  return std::string(name.substr(0, name.size() - leaf.size())) + *decoded;
}

// Renames the mailboxes and folders whose names a client stored in modified UTF-7 to their
// UTF-8 names, deepest first so that each rename leaves the names still to do as they are,
// and the subscriptions with them. Done once; a rename that fails (a mailbox in use, a
// name taken) is logged and tried again at the next login.
void StoreNamesInUTF8(VAccount& account) {
  std::optional<std::vector<std::string>> names = account.listMailboxes("*", "");
  if (!names) {
    return;
  }
  for (std::string& name : *names) {
    if (!name.empty() && name.back() == '/') {
      name.pop_back();
    }
  }
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    const auto depthA = std::count(a.begin(), a.end(), '/');
    const auto depthB = std::count(b.begin(), b.end(), '/');
    return depthA != depthB ? depthA > depthB : a < b;
  });
  names->erase(std::unique(names->begin(), names->end()), names->end());
  bool done = true;
  for (const std::string& name : *names) {
    if (const std::optional<std::string> decoded = DecodedLastComponent(name)) {
      if (const VStatus renamed = account.renameMailbox(name, *decoded, true); !renamed.ok()) {
        account.log(kLogProblems, "mailbox '%s' keeps its name: %s", name, renamed.text());
        done = false;
      }
    }
  }
  (void)account.modifyOptions([](VSettings& options) {
    if (VSettingsValue* list = options.find(VIMAPInput::keySubscription);
        list != nullptr && list->asArray() != nullptr) {
      for (VSettingsValue& entry : *list->asArray()) {
        if (entry.asString() != nullptr) {
          entry = MailboxNameFromWire(*entry.asString());
        }
      }
    }
  });
  if (done) {
    (void)account.updateIntInfo(1, keyMailboxNamesInUTF8, true);
  }
}

}  // namespace

// LOGIN user password. Every refusal (here and of AUTHENTICATE) is answered alike, after the
// refusal delay, and leaves nothing open; the password is never logged.
void VIMAPInput::loginCommand(VIMAPScanner& scanner) {
  const auto attemptStarted = std::chrono::steady_clock::now();
  if (userAccount_) {
    sendBad(tAlreadyLoggedIn);
    return;
  }
  if (LoginNeedsTLS(*this)) {
    sendNo(tPrivacyRequired);
    return;
  }
  const std::optional<std::string> user = scanner.readAString();
  const std::optional<std::string> password = user ? scanner.readAString() : std::nullopt;
  if (!password || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  login(*user, *password, attemptStarted);
}

void VIMAPInput::login(const std::string& user, std::string_view password,
                       std::chrono::steady_clock::time_point attemptStarted) {
  VResult<VAccountHandle> account =
      VLogin::Check({.user = user,
                     .password = password,
                     .client = remoteAddress_,
                     .localAddress = &localAddress_,
                     .protocol = VMetricProtocol::kIMAP,
                     .protocolName = "IMAP",
                     .stopRequested = [this] { return abortRequested(); }});
  if (!account.ok()) {
    refuseLogin(user, account.status().text(), attemptStarted);
    return;
  }
  userAccount_ = std::move(account.value());
  session_.userName = user;
  // An account made before there were special folders gets them now, once.
  const auto* imap = dynamic_cast<const VIMAP*>(module());
  if ((imap == nullptr || imap->createSpecialFolders()) && !userAccount_->specialFoldersMade()) {
    userAccount_->createSpecialFolders();
  }
  if (userAccount_->isFolderAccount() &&
      !userAccount_->getInfoForKey(keyMailboxNamesInUTF8).has_value()) {
    StoreNamesInUTF8(*userAccount_);
  }
  endPreLogin();
  log(kLogMajor, "user '%s' connected", session_.userName);
  VIPLists::addTempIP(remoteAddress_, true);
  session_.tempClientActive = true;
  sendOK();
}

void VIMAPInput::refuseLogin(std::string_view user, std::string_view reason,
                             std::chrono::steady_clock::time_point attemptStarted) {
  log(kLogProblems, "login of '%s' refused: %s", user, reason);
  VMetrics::CountRefusedLogin(VMetricProtocol::kIMAP);
  VLoginFailure::WaitUntilDue(attemptStarted, refusedLoginDelay_.value_or(VLoginFailure::Delay()),
                              [this] { return abortRequested(); });
  sendNo(std::string("[AUTHENTICATIONFAILED] ") + VLoginFailure::tAuthenticationFailed);
}

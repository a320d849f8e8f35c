/*
 * Shared helpers for the IMAP command handlers: writing to the client, turning mailbox errors into
 * NO responses with response codes, opening a mailbox by name, and the login and selection checks.
 * A failed write marks the session ended. Each check sends BAD itself and returns false, so
 * callers just return. Callers test what send returns before following with OK.
 */
#include "access/VIMAPInput.h"

#include "access/VIMAPInput_private.h"
#include "access/VIMAPSyntax.h"
#include "accounts/VAccount.h"
#include "mailbox/VMailboxNames.h"

bool VIMAPInput::send(std::string_view data) {
  if (!writeData(data, kWriteTimeOut)) {
    session_.ended = true;
    return false;
  }
  return true;
}

bool VIMAPInput::sendTagged(std::string_view word, std::string_view text) {
  return send(ResponseLine(tag_, -1, word, text));
}

void VIMAPInput::reportMailboxFailure(std::string_view error) {
  if (error == tMailboxDoesNotExist || error == tMailboxNotSelectable) {
    sendNo("[TRYCREATE] " + std::string(error));
  } else {
    sendNo(OverQuota(error));
  }
}

std::optional<VMailboxHandle> VIMAPInput::openNamedMailbox(const std::string& name,
                                                           bool tryCreate) {
  if (!AcceptableMailboxName(name)) {
    sendNo(tMailboxDoesNotExist);
    return std::nullopt;
  }
  VResult<VMailboxHandle> opened = userAccount_->openMailbox(name);
  if (!opened.ok()) {
    // Only a caller that wants TRYCREATE goes through reportMailboxFailure; SELECT passes false
    // and gets the plain text.
    if (tryCreate) {
      reportMailboxFailure(opened.status().text());
    } else {
      sendNo(opened.status().text());
    }
    return std::nullopt;
  }
  return std::move(opened.value());
}

bool VIMAPInput::checkLogin() {
  if (!userAccount_) {
    sendBad(tNotLoggedIn);
    return false;
  }
  return true;
}

bool VIMAPInput::checkSelected() {
  if (theView_ == nullptr) {
    sendBad(tNoMailboxSelected);
    return false;
  }
  return true;
}

bool VIMAPInput::AcceptableMailboxName(std::string_view name) {
  // Any name IsInboxName accepts passes; any other name must pass CheckMailboxName and not end in
  // '/', so "a/b/" is refused.
  return IsInboxName(name) || (CheckMailboxName(name) && name.back() != '/');
}

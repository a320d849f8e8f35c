#include "access/VIMAPInput.h"

#include "access/VIMAPSyntax.h"
#include "mailbox/VMailboxNames.h"

bool VIMAPInput::send(std::string_view data) {
  if (!writeData(data, kWriteTimeOut)) {
    ended_ = true;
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
    sendNo(error);
  }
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
  return IsInboxName(name) || (CheckMailboxName(name) && name.back() != '/');
}

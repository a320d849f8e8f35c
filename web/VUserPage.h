#pragma once
// VUserPage: the producer of the account's own page on the user port ("/account/"): the
// storage used, the vacation reply, forwarding, simple filter rules (VUserRules, which
// writes them as the account's Sieve script) and the password. A POST carries one form,
// named by its "Action" button; a form that cannot be applied is shown again as it was sent,
// with the reason, and nothing stored changes.
//
// Threads: the HTTP session's own; the account guards its own state, and VSieveScripts
// serialises changes of the scripts.

#include <optional>
#include <string_view>

#include "web/VTemplate.h"

class VAccount;
class VWebStream;

class VUserPage {
 public:
  static constexpr const char* tPageFile = "account.html";
  static constexpr std::string_view tPath = "/account/";
  // Form field and button names, as the page file names them.
  static constexpr const char* tAction = "Action";

  // The page of `account`, after applying the posted form when `posted`. None when the page
  // file is missing (logged by the stream).
  static std::optional<VTemplate> Produce(VWebStream& stream, VAccount& account, bool posted);
};

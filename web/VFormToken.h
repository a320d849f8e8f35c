#pragma once
// VFormToken: the token a page form carries so that a change sent to the administrator port
// is known to come from a page this server gave to the same login. Another site can make a
// browser send a form with the administrator's credentials, but it cannot read the pages, so
// it cannot know the token.
//
// One random token for each account name that logged in, kept for the server's run (in
// memory only: a restart makes new ones, and a page loaded before it must be loaded again).
//
// Threads: any HTTP session thread; the table is guarded by its own mutex.

#include <optional>
#include <string>
#include <string_view>

class VFormToken {
 public:
  // The name of the hidden form field that carries the token.
  static constexpr const char* tFieldName = "Token";

  // The token of the login `name` (letter case ignored), made on the first call; none when
  // the system cannot give random bytes.
  static std::optional<std::string> ForLogin(std::string_view name);
  // Whether `token` is the token of `name`. False for a login that has none yet.
  static bool Matches(std::string_view name, std::string_view token);
};

/*
 * Table-driven tests of the name checks and the login-name split: a loop runs each row through the
 * functions and streams the input into any failure message, so the failing row can be told apart.
 */
#include "accounts/VAccountNames.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

struct NameCase {
  std::string name;
  bool domainValid;
  bool accountValid;
};

TEST(VAccountNamesTest, DomainAndAccountNameRules) {
  // The zero-byte row is built with an explicit length of 3, so the string keeps the zero and the
  // "b" after it.
  const NameCase cases[] = {
      {"john", true, true},
      {"John.Smith-2_x", true, true},
      {"a", true, true},
      {"example.com", true, true},
      {"", false, false},
      {".hidden", false, false},
      {"..", false, false},
      {"a..b", true, true},  // one path component: no way out of the folder
      {"john smith", false, false},
      {"john/../x", false, false},
      {"a\\b", false, false},
      {"a@b", false, false},
      {"a%b", false, false},
      {"caf\xc3\xa9", false, false},
      {std::string("a\0b", 3), false, false},
      {"DOMAIN", true, false},
      {"domain", true, false},
      {"DoMaIn", true, false},
      {"domains", true, true},
      {"*", false, false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(CheckDomainName(c.name), c.domainValid) << '"' << c.name << '"';
    EXPECT_EQ(CheckAccountName(c.name), c.accountValid) << '"' << c.name << '"';
  }
}

struct LoginCase {
  std::string login;
  std::string account;
  // An empty optional means no separator was found, which is not the same as the empty domain that
  // "john@" gives.
  std::optional<std::string> domain;
};

TEST(VAccountNamesTest, LoginNameSplitsAtTheLastSeparatorOfTheFirst49Characters) {
  // With name48 the "@" sits at index 48, the 49th character, so it is still scanned; with name49
  // it is the 50th and is ignored, so the last row splits at its first "@".
  const std::string name48(48, 'n');
  const std::string name49(49, 'n');
  const LoginCase cases[] = {
      {"john", "john", std::nullopt},
      {"john@example.org", "john", "example.org"},
      {"john%example.org", "john", "example.org"},
      {"a@b@example.org", "a@b", "example.org"},
      {"a@b%example.org", "a@b", "example.org"},
      {"john@", "john", ""},
      {"@example.org", "", "example.org"},
      {name48 + "@d", name48, "d"},                  // separator is the 49th character
      {name49 + "@d", name49 + "@d", std::nullopt},  // the 50th is not seen
      {"x@" + name49 + "@d", "x", name49 + "@d"},
  };
  for (const LoginCase& c : cases) {
    const VLoginName split = SplitLoginName(c.login);
    EXPECT_EQ(split.account, c.account) << c.login;
    // ASSERT ends the test on a mismatch, so the dereference below never runs on an empty
    // optional.
    ASSERT_EQ(split.domain.has_value(), c.domain.has_value()) << c.login;
    if (c.domain) {
      EXPECT_EQ(*split.domain, *c.domain) << c.login;
    }
  }
}

}  // namespace

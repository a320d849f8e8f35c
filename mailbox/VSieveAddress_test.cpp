// The address lists the address test and the vacation checks read.

#include "mailbox/VSieveAddress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each case pairs a header value with the addr-specs expected, in order. The cases cover display
// names, quoted commas, brackets inside quotes, comments, groups, an empty group, a source route
// and blanks inside an address.
TEST(VSieveAddressTest, ReadsTheAddressesOfAField) {
  struct Case {
    const char* value;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"joe@example.com", {"joe@example.com"}},
      {"Joe Q. <joe@example.com>, ann@example.org", {"joe@example.com", "ann@example.org"}},
      {"\"Doe, J.\" <jd@example.net>", {"jd@example.net"}},
      {"\"a <x@y.example>\" <b@example.net>", {"b@example.net"}},
      {"joe@example.com (Joe, at work <joe@old.example>)", {"joe@example.com"}},
      {"team: a@example.com, b@example.com;, c@example.com",
       {"a@example.com", "b@example.com", "c@example.com"}},
      {"undisclosed-recipients:;", {}},
      {"<@relay.example:joe@example.com>", {"joe@example.com"}},
      {"Joe <joe @ example.com>", {"joe@example.com"}},
      {"", {}},
      {" , ,", {}},
  };
  // The streamed value names the input of a failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(SieveHeaderAddresses(c.value), c.addresses) << c.value;
  }
  // The split is at the last '@', so a quoted '@' stays in the local part.
  EXPECT_EQ(SieveLocalPart("\"a@b\"@example.com"), "\"a@b\"");
  EXPECT_EQ(SieveDomain("joe@EXAMPLE.com"), "EXAMPLE.com");
  EXPECT_EQ(SieveDomain("joe"), "");
}

TEST(VSieveAddressTest, ChecksRedirectAddresses) {
  EXPECT_TRUE(IsSieveRedirectAddress("joe@example.com"));
  // Each of these lacks a local part or a domain, or holds a bracket, a blank or a comma.
  for (const char* bad : {"joe", "@example.com", "joe@", "<joe@example.com>", "a b@example.com",
                          "a@example.com, b@example.com"}) {
    EXPECT_FALSE(IsSieveRedirectAddress(bad)) << bad;
  }
  // 262 characters, over the limit of 254.
  EXPECT_FALSE(IsSieveRedirectAddress(std::string(250, 'a') + "@example.com"));
}

}  // namespace

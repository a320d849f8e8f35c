/*
 * Checks the sender verdict by whether a reason comes back at all: ForgedSenderReason on single
 * field values, ForgedSenderReasonInHeader on whole header blocks, each against the authserv-id
 * "mx.example".
 */
#include "queue/VSenderVerdict.h"

#include <gtest/gtest.h>

namespace {

TEST(VSenderVerdictTest, OnlyOurFailuresOfSPFAndDMARCForbidAnAnswer) {
  struct Case {
    const char* value;
    bool forged;
  };
  // Forged only for spf=fail, softfail or dmarc=fail under exactly our authserv-id; keys and ids
  // compare without case, while comments, quoted strings, a prefixed key like x-spf, temperror and
  // a longer id such as mx.example.evil never count.
  const Case cases[] = {
      {"mx.example; spf=fail smtp.mailfrom=a@b", true},
      {"MX.Example ; SPF=SoftFail", true},
      {"\"mx.example\" 1; dkim=pass header.d=b; dmarc=fail header.from=b", true},
      {"mx.example;\r\n\tspf / 1 = fail (not allowed; see record) smtp.mailfrom=a@b", true},
      {"mx.example (our server; really) ; spf=fail", true},
      {"mx.example; spf=pass; dkim=fail; dmarc=pass", false},  // a failed signature alone
      {"mx.example; spf=neutral; dmarc=none", false},
      {"mx.example; none", false},
      {"mx.example; spf=pass (spf=fail) smtp.mailfrom=\"x;spf=fail\"@b", false},
      {"mx.example; x-spf=fail; spf=temperror", false},
      {"other.example; spf=fail; dmarc=fail", false},  // another server's word proves nothing
      {"mx.example.evil; spf=fail", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!ForgedSenderReason(c.value, "mx.example").empty(), c.forged) << c.value;
  }
  // An empty authserv-id matches no field, so even a failing result gives no reason.
  EXPECT_TRUE(ForgedSenderReason("mx.example; spf=fail", "").empty());
}

TEST(VSenderVerdictTest, TheFirstResultsFieldOfTheHeaderDecides) {
  struct Case {
    const char* header;
    bool forged;
  };
  // The first results field decides even when a later one is ours and failing; a field after the
  // empty line is body, a longer field name is not it, and a last line without its line end is
  // still read.
  const Case cases[] = {
      {"Received: by mx\r\nAuthentication-Results: mx.example;\r\n spf=fail\r\nSubject: x\r\n",
       true},
      {"Received: by mx\nauthentication-results : mx.example; dmarc=fail\n\n", true},
      {"Authentication-Results: relay.example; spf=pass\r\n"
       "Authentication-Results: mx.example; spf=fail\r\n",
       false},
      {"Subject: x\r\n\r\nAuthentication-Results: mx.example; spf=fail\r\n", false},  // the body
      {"Authentication-Results-Copy: mx.example; spf=fail\r\n", false},
      {"Received: by mx\r\nAuthentication-Results: mx.example; spf=softfail", true},  // no line end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!ForgedSenderReasonInHeader(c.header, "mx.example").empty(), c.forged) << c.header;
  }
}

}  // namespace

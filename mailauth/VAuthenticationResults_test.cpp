/*
 * Tests the four functions of the Authentication-Results header. They check the exact text of a
 * formatted field, that the room from AuthenticationResultsBound holds every outcome once padded,
 * which field texts claim the server's authserv-id, and that only those fields are removed from a
 * header block. The bound test runs each outcome through FormatAuthenticationResults, then
 * PadHeaderField, then a per-line length check.
 */
#include "mailauth/VAuthenticationResults.h"

#include <gtest/gtest.h>

namespace {

// A report with the identities filled in: a softfail SPF result, one passing and one failing
// signature, and a found DMARC record asking for reject. The failing signature's reason holds
// parentheses and its identity holds quotes and a blank, so both need care when written.
VAuthenticationReport FullReport() {
  VAuthenticationReport report;
  report.authservID = "mail.example.net";
  report.spfResult = VSPFResult::kSoftFail;
  report.spfReason = "example.org: ~all";
  report.mailFrom = "ann@example.org";
  VDKIMSignatureResult good;
  good.result = VDKIMResult::kPass;
  good.reason = "signature verified";
  good.domain = "example.org";
  good.identity = "@example.org";
  good.selector = "sel";
  good.algorithm = "rsa-sha256";
  good.headerB = "ab+/cd=e";
  VDKIMSignatureResult bad = good;
  bad.result = VDKIMResult::kFail;
  bad.reason = "body hash did not verify (l=)";
  bad.identity = "odd \"name\"@example.org";
  report.dkim = {good, bad};
  report.dmarcStatus = VDMARCStatus::kPass;
  report.requestedPolicy = VDMARCPolicy::kReject;
  report.dmarcRecordFound = true;
  report.fromDomain = "example.org";
  return report;
}

TEST(AuthenticationResults, FormatsOneResultPerLineWithQuotedValues) {
  // The expected text shows the parentheses of the reason dropped inside the comment, the odd
  // identity quoted with backslash escapes, header.b always quoted, and "dis=none" coming from the
  // default applied policy.
  EXPECT_EQ(FormatAuthenticationResults(FullReport()),
            "Authentication-Results: mail.example.net;\r\n"
            "\tspf=softfail (example.org: ~all) smtp.mailfrom=ann@example.org;\r\n"
            "\tdkim=pass header.i=@example.org header.d=example.org header.s=sel "
            "header.a=rsa-sha256 header.b=\"ab+/cd=e\";\r\n"
            "\tdkim=fail (body hash did not verify l=) header.i=\"odd \\\"name\\\"@example.org\" "
            "header.d=example.org header.s=sel header.a=rsa-sha256 header.b=\"ab+/cd=e\";\r\n"
            "\tdmarc=pass (p=reject dis=none) header.from=example.org\r\n");
  // With MAIL FROM empty the HELO name is reported instead; no signatures gives "dkim=none"; with
  // no DMARC record the comment is dmarcReason.
  VAuthenticationReport bare;
  bare.authservID = "mail.example.net";
  bare.helo = "mta.example.org";
  bare.dmarcReason = "no From address";
  EXPECT_EQ(FormatAuthenticationResults(bare),
            "Authentication-Results: mail.example.net;\r\n\tspf=none smtp.helo=mta.example.org;"
            "\r\n\tdkim=none;\r\n\tdmarc=none (no From address)\r\n");
}

// The room is computed once from the identities alone. Each loop then fills in long results and
// over-long reasons, which must still fit after being cut and padded to exactly that room.
TEST(AuthenticationResults, TheRoomSetAsideHoldsEveryOutcomeExactly) {
  VAuthenticationReport identities = FullReport();
  const std::size_t room = AuthenticationResultsBound(identities);
  // Result words of different lengths, tried on the first signature.
  const VDKIMResult words[] = {VDKIMResult::kPass, VDKIMResult::kPermError, VDKIMResult::kTempError,
                               VDKIMResult::kPolicy};
  for (const VDKIMResult word : words) {
    VAuthenticationReport report = identities;
    report.spfResult = VSPFResult::kPermError;
    report.spfReason = std::string(300, 'r');  // cut to the comment's length
    report.dkim[0].result = word;
    // Longer than kAuthReasonMax and made only of a character special inside comments.
    report.dkim[1].reason = std::string(90, '(');
    report.dmarcStatus = VDMARCStatus::kTempError;
    report.dmarcRecordFound = false;
    report.dmarcReason = std::string(70, 'z');
    std::string field = FormatAuthenticationResults(report);
    ASSERT_LE(field.size(), room);
    ASSERT_TRUE(PadHeaderField(field, room));
    EXPECT_EQ(field.size(), room);
    EXPECT_TRUE(field.ends_with("\r\n"));
    // Walks the field line by line; every find succeeds because the field was just shown to end in
    // CR LF.
    for (std::size_t start = 0; start < field.size();) {
      const std::size_t end = field.find("\r\n", start);
      EXPECT_LE(end - start, 998u);
      start = end + 2;
    }
  }
  std::string tooLong = FormatAuthenticationResults(identities);
  const std::string before = tooLong;
  // One byte short of the field: padding must refuse and leave the text as it was.
  EXPECT_FALSE(PadHeaderField(tooLong, before.size() - 1));
  EXPECT_EQ(tooLong, before);
  std::string oneLine = "X: y\r\n";
  // "X: y" can grow to at most 998 characters plus CR LF, far under 2000 bytes.
  EXPECT_FALSE(PadHeaderField(oneLine, 2000));  // more blanks than one line may hold
}

// Claims hold when name and ID differ only in case or a trailing dot, and when comments (even
// nested ones), a fold, a following version number, a blank before the colon or quotes surround
// the ID. A longer domain sharing the prefix, another ID, another field name and an empty ID do
// not claim it.
TEST(AuthenticationResults, RecognisesFieldsClaimingTheServersName) {
  struct Case {
    const char* field;
    bool claims;
  } cases[] = {
      {"Authentication-Results: mail.example.net; spf=pass\r\n", true},
      {"authentication-results:MAIL.Example.NET.;dkim=pass\r\n", true},
      {"Authentication-Results: (a comment (nested)) mail.example.net; none\r\n", true},
      {"Authentication-Results:\r\n\tmail.example.net 1; spf=pass\r\n", true},
      {"Authentication-Results : \"mail.example.net\"; spf=pass\r\n", true},
      {"Authentication-Results: mail.example.net.evil; spf=pass\r\n", false},
      {"Authentication-Results: other.example; spf=pass\r\n", false},
      {"X-Authentication-Results: mail.example.net; spf=pass\r\n", false},
      {"Authentication-Results: ; spf=pass\r\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClaimsAuthServID(c.field, "mail.example.net"), c.claims) << c.field;
  }
}

// The forged first field spans two lines and must go whole. The Subject field only quotes the text
// and stays. The lowercase field with the uppercase ID goes, and the empty line is kept.
TEST(AuthenticationResults, RemovesOnlyTheForgedFieldsWithTheirFoldedLines) {
  const std::string block =
      "Authentication-Results: mail.example.net;\r\n\tdkim=pass header.d=bank.example\r\n"
      "From: a@example.org\r\n"
      "Authentication-Results: other.example; spf=pass\r\n"
      "Subject: Authentication-Results: mail.example.net;\r\n"
      "authentication-results: MAIL.EXAMPLE.NET; spf=pass\r\n"
      "\r\n";
  int removed = 0;
  EXPECT_EQ(WithoutForgedResults(block, "mail.example.net", removed),
            "From: a@example.org\r\n"
            "Authentication-Results: other.example; spf=pass\r\n"
            "Subject: Authentication-Results: mail.example.net;\r\n"
            "\r\n");
  EXPECT_EQ(removed, 2);
}

}  // namespace

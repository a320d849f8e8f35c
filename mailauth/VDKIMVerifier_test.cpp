/*
 * Drives VDKIMVerifier end to end: setHeader takes the header block, addBody takes the body in
 * pieces of a chosen size, and finish takes a key lookup. FakeKeys answers lookups from
 * kDKIMVerifyRecords, or from records a test puts in their place, and counts the questions.
 * Results are compared with each case's expected words and, where no note explains a difference,
 * with dkimpy's verdicts. Other tests hold the verifier to its limits on signatures, header work,
 * time and key records.
 */
#include "mailauth/VDKIMVerifier.h"

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "mailauth/VDKIMCanon.h"
#include "mailauth/VDKIMVerifyFixtures.h"

namespace {

constexpr std::int64_t kDay = 86400;

// dkimpy's verifier answers only True or False; True is "pass" here, False any other class.
// Where the two must differ, the case says why (its note).

// The lookup over the table of key records, counting the questions asked.
struct FakeKeys {
  // Records by selector that replace the fixture table's records for this lookup object.
  std::map<std::string, std::string> replaced;  // selector -> record used instead
  int questions = 0;

  VResult<std::vector<std::string>> operator()(std::string_view name) {
    // Every call counts, failed ones included.
    ++questions;
    const std::string selector(name.substr(0, name.find('.')));
    // Only names of the form "<selector>._domainkey.example.org" exist. A replaced record comes
    // before the table, a null table record is a missing name, and "TEMP" gives a different error
    // that the verifier treats as temporary. An unknown selector is a missing name too.
    if (name != selector + "._domainkey.example.org") {
      return VStatus::Error(VDKIMVerifier::tUnknownHost);
    }
    if (replaced.count(selector) != 0) {
      return std::vector<std::string>{replaced[selector]};
    }
    for (const VDKIMVerifyRecord& record : kDKIMVerifyRecords) {
      if (selector != record.selector) {
        continue;
      }
      if (record.record == nullptr) {
        return VStatus::Error(VDKIMVerifier::tUnknownHost);
      }
      if (std::string_view(record.record) == "TEMP") {
        return VStatus::Error("DNS query timed out");
      }
      return std::vector<std::string>{record.record};
    }
    return VStatus::Error(VDKIMVerifier::tUnknownHost);
  }
};

std::vector<VDKIMSignatureResult> Verify(std::string_view message, std::size_t piece,
                                         std::int64_t now, FakeKeys& keys,
                                         std::size_t* bodyHashes = nullptr) {
  // The message must hold an empty line; the header block ends after CR LF CR LF and takes those
  // four bytes with it. The body follows in pieces of `piece` bytes, the last one shorter, and the
  // body hash count is read before finish.
  const std::size_t split = message.find("\r\n\r\n") + 4;
  VDKIMVerifier verifier(now);
  verifier.setHeader(message.substr(0, split));
  for (std::size_t at = split; at < message.size(); at += piece) {
    verifier.addBody(message.substr(at, piece));
  }
  if (bodyHashes != nullptr) {
    *bodyHashes = verifier.bodyHashCount();
  }
  return verifier.finish(std::ref(keys));
}

// ":prefix1:prefix2..." with `count` names.
std::string Names(const std::string& prefix, std::size_t count) {
  std::string names;
  for (std::size_t n = 1; n <= count; ++n) {
    names += ":" + prefix + std::to_string(n);
  }
  return names;
}

// The result words joined by single spaces, e.g. "fail pass", the form of a case's expected text.
std::string Words(const std::vector<VDKIMSignatureResult>& results) {
  std::string words;
  for (const VDKIMSignatureResult& result : results) {
    words += (words.empty() ? "" : " ") + std::string(DKIMResultWord(result.result));
  }
  return words;
}

TEST(VDKIMVerifier, AgreesWithDkimpyOnEverySignatureWhateverThePieces) {
  for (const VDKIMVerifyCase& c : kDKIMVerifyCases) {
    // One-byte pieces split every line ending, and seven-byte pieces split them at varying places.
    // 65536 bytes gives each fixture body in one piece, and every split must give the same words.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      FakeKeys keys;
      const std::vector<VDKIMSignatureResult> results =
          Verify(c.message, piece, kDKIMVerifyTime, keys);
      EXPECT_EQ(Words(results), c.expected) << c.name << ", pieces of " << piece;
      // Bounded by both lengths, so a dkimpy verdict with no result, like the sixth of the
      // six-signature case, is skipped. The domain, headerB length and reason checks hold for
      // every result, noted cases included.
      for (std::size_t i = 0; i < results.size() && i < std::strlen(c.dkimpy); ++i) {
        const bool dkimpyPass = c.dkimpy[i] == 'P';
        if (c.note == nullptr) {
          EXPECT_EQ(results[i].result == VDKIMResult::kPass, dkimpyPass)
              << c.name << " #" << i << ": " << results[i].reason;
        }
        EXPECT_EQ(results[i].domain, "example.org");
        EXPECT_EQ(results[i].headerB.size(), 8u);
        EXPECT_FALSE(results[i].reason.empty());
      }
    }
  }
}

TEST(VDKIMVerifier, SixSignaturesShareKeysAndBodyHashesAndOnlyFiveAreChecked) {
  // The last case holds six signatures, and five results come back. Lookups are shared by
  // selector: rsa three times and ed twice give two questions. All five use the simple body, one
  // of them with l=45, so two body hashes serve them.
  const VDKIMVerifyCase& six = kDKIMVerifyCases[std::size(kDKIMVerifyCases) - 1];
  ASSERT_EQ(std::strlen(six.dkimpy), 6u);
  FakeKeys keys;
  std::size_t bodyHashes = 0;
  const std::vector<VDKIMSignatureResult> results =
      Verify(six.message, 100, kDKIMVerifyTime, keys, &bodyHashes);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(keys.questions, 2);  // "rsa" and "ed"; the sixth's "gone" is never asked
  EXPECT_EQ(bodyHashes, 2u);     // simple body, whole and cut to l=
  EXPECT_EQ(results[0].selector, "rsa");
  EXPECT_EQ(results[0].algorithm, "rsa-sha256");
  EXPECT_EQ(results[1].algorithm, "ed25519-sha256");
  EXPECT_EQ(results[1].identity, "@example.org");
  const std::string message = six.message;
  // The shown b= prefix is the start of the first signature's b= value in the message.
  EXPECT_EQ(message.find("b=" + results[0].headerB), message.find("b=")) << results[0].headerB;
}

const VDKIMVerifyCase& CaseNamed(std::string_view name) {
  for (const VDKIMVerifyCase& c : kDKIMVerifyCases) {
    if (c.name == name) {
      return c;
    }
  }
  // A misspelled name fails the test here instead of passing silently.
  throw std::runtime_error("no case " + std::string(name));
}

TEST(VDKIMVerifier, TimesAreJudgedAgainstTheClockGiven) {
  struct TimeCase {
    const char* name;
    std::int64_t now;
    const char* expected;
  };
  // The fixture's x= is 172800 seconds before kDKIMVerifyTime and its t= 172800 after it. Ten
  // seconds before x= passes, while kClockSkew plus ten after x= is policy. For t=, now = t -
  // kClockSkew + 10 leaves t ten seconds inside the skew and passes; now = t - kClockSkew - 10
  // puts t ten seconds beyond it, a permerror.
  const TimeCase cases[] = {
      {"x= in the past", kDKIMVerifyTime - 2 * kDay - 10, "pass"},
      {"x= in the past", kDKIMVerifyTime - 2 * kDay + VDKIMVerifier::kClockSkew + 10, "policy"},
      {"t= in the future", kDKIMVerifyTime + 2 * kDay - VDKIMVerifier::kClockSkew + 10, "pass"},
      {"t= in the future", kDKIMVerifyTime + 2 * kDay - VDKIMVerifier::kClockSkew - 10,
       "permerror"},
  };
  for (const TimeCase& c : cases) {
    FakeKeys keys;
    EXPECT_EQ(Words(Verify(CaseNamed(c.name).message, 64, c.now, keys)), c.expected)
        << c.name << " at " << c.now;
  }
}

TEST(VDKIMVerifier, KeyRecordsAreJudgedBeforeTheSignature) {
  const std::string message = CaseNamed("rsa relaxed/relaxed").message;
  const std::string good = kDKIMVerifyRecords[0].record;
  // The p= tag of the good rsa record, reused so that only the other tags change between cases.
  const std::string key = good.substr(good.find("p="));
  struct RecordCase {
    std::string record;
    const char* expected;
    const char* reason;
  };
  // "t=y:s; h=sha1:sha256" passes because a list needs only one acceptable element. "p=a;p=b"
  // names p= twice and does not parse, and "p= " is blank and so revoked.
  const RecordCase cases[] = {
      {good, "pass", "signature verified"},
      {"k=rsa; t=y:s; h=sha1:sha256; s=email; " + key, "pass", "signature verified"},
      {"v=DKIM2; " + key, "permerror", "key record of an unknown version"},
      {"k=dsa; " + key, "permerror", "unknown key type"},
      {"k=ed25519; " + key, "permerror", "key type does not fit a="},
      {"h=sha1; " + key, "permerror", "key not for sha256"},
      {"s=tlsrpt; " + key, "permerror", "key not for email"},
      {"k=rsa", "permerror", "key record without p= tag"},
      {"k=rsa; p=AAAA", "permerror", "key does not parse"},
      {"k=rsa; p= ", "fail", "key revoked"},
      {"p=a;p=b", "permerror", "key record does not parse"},
  };
  for (const RecordCase& c : cases) {
    FakeKeys keys;
    // The case's signature has s=rsa, so this record answers its lookup.
    keys.replaced["rsa"] = c.record;
    const std::vector<VDKIMSignatureResult> results = Verify(message, 1000, kDKIMVerifyTime, keys);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(DKIMResultWord(results[0].result), c.expected) << c.record;
    EXPECT_EQ(results[0].reason, c.reason) << c.record;
  }
  // "t=s": the identity must be in d= itself, not below it.
  const std::string subdomain = CaseNamed("i= in a subdomain of d=").message;
  for (const auto& [flags, expected] : {std::pair{"t=y", "pass"}, {"t=s", "permerror"}}) {
    FakeKeys keys;
    keys.replaced["rsa"] = std::string(flags) + "; " + key;
    const std::vector<VDKIMSignatureResult> results =
        Verify(subdomain, 1000, kDKIMVerifyTime, keys);
    EXPECT_EQ(Words(results), expected) << flags;
    EXPECT_EQ(results.at(0).identity, "ann@mail.example.org");
  }
}

TEST(VDKIMVerifier, UnusableSignatureFieldsArePermanentErrors) {
  const std::string base =
      "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=rsa; h=from:to; bh=AAAA; b=AAAA";
  struct FieldCase {
    std::string field;
    const char* reason;
  };
  // Each field is refused while the header is read, so no key is asked for and no body hash is
  // made. Appending "c=fancy" gives c= twice, the 100 names plus from exceed the limit by one, and
  // the z= value alone exceeds kMaxSignatureField.
  const FieldCase cases[] = {
      {"v=1; a=rsa-sha256; d=example.org; s=rsa; h=from; b=AAAA", "missing bh= tag"},
      {"v=2;" + base.substr(4), "unsupported version"},
      {"a=rsa-sha1; v=1; c=relaxed; d=example.org; s=rsa; h=from; bh=AAAA; b=AAAA",
       "unsupported algorithm"},
      {base + "; c=fancy", "signature does not parse"},  // c= twice
      {"c=fancy/simple; v=1; a=rsa-sha256; d=example.org; s=rsa; h=from; bh=AAAA; b=AAAA",
       "unsupported canonicalization"},
      {base + "; q=dns/other", "unsupported query method"},
      {base + "; i=@example.com", "i= is not within d="},
      {base + "; i=someone@badexample.org", "i= is not within d="},
      {base + "; l=12x", "malformed l= tag"},
      {base + "; t=1000; x=999", "x= is before t="},
      {base + "; t=-5", "malformed t= tag"},
      {"v=1; a=rsa-sha256; d=example.org; s=rsa; h=to:subject; bh=AAAA; b=AAAA",
       "From is not signed"},
      {"v=1; a=rsa-sha256; d=example.org; s=rsa; h=from::to; bh=AAAA; b=AAAA", "malformed h= tag"},
      {"v=1; a=rsa-sha256; d=exa mple.org; s=rsa; h=from; bh=AAAA; b=AAAA", "malformed d= tag"},
      {"v=1; a=rsa-sha256; d=example.org; s=r/sa; h=from; bh=AAAA; b=AAAA", "malformed s= tag"},
      {base + "!", "b= or bh= is not base64"},
      {"not a tag list", "signature does not parse"},
      {"v=1; a=rsa-sha256; d=example.org; s=rsa; bh=AAAA; b=AAAA; h=from" + Names("x-", 100),
       "h= names more than 100 fields"},
      {base + "; z=" + std::string(VDKIMVerifier::kMaxSignatureField, 'z'),
       "signature field too long"},
  };
  for (const FieldCase& c : cases) {
    const std::string message =
        "DKIM-Signature: " + c.field + "\r\nFrom: a@example.org\r\n\r\nbody\r\n";
    FakeKeys keys;
    // Starts at 1 so that the expected 0 shows Verify wrote the count.
    std::size_t bodyHashes = 1;
    const std::vector<VDKIMSignatureResult> results =
        Verify(message, 3, kDKIMVerifyTime, keys, &bodyHashes);
    ASSERT_EQ(results.size(), 1u) << c.field;
    EXPECT_EQ(results[0].result, VDKIMResult::kPermError) << c.field;
    EXPECT_EQ(results[0].reason, c.reason) << c.field;
    EXPECT_EQ(keys.questions, 0) << c.field;
    EXPECT_EQ(bodyHashes, 0u) << c.field;
  }
}

TEST(VDKIMVerifier, OneIndexOfTheHeaderServesEverySignature) {
  // A stranger's worst case: many fields, and five signatures each naming as many absent
  // fields as allowed. A scan of the block per name costs fields x names x signatures.
  constexpr std::size_t kFields = 30000;
  std::string block;
  for (std::size_t s = 0; s < VDKIMVerifier::kMaxSignatures; ++s) {
    // Each signature names from plus kDKIMHeaderNamesMax - 1 absent fields, exactly the limit, so
    // every one is read; all use s=gone.
    block += "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=gone; bh=AAAA; b=AAAA; h=from" +
             Names("x-absent-" + std::to_string(s) + "-", kDKIMHeaderNamesMax - 1) + "\r\n";
  }
  for (std::size_t i = 0; i < kFields; ++i) {
    block += "X-F" + std::to_string(i) + ": v\r\n";
  }
  block += "From: a@example.org\r\n\r\n";
  VDKIMVerifier verifier(kDKIMVerifyTime);
  verifier.setHeader(block);
  const std::size_t fields = kFields + VDKIMVerifier::kMaxSignatures + 1;
  // The bound is one pass over the fields plus one step per signed name: linear, not fields times
  // names times signatures.
  EXPECT_LE(verifier.headerWork(), fields + VDKIMVerifier::kMaxSignatures * kDKIMHeaderNamesMax);
  verifier.addBody("text\r\n");
  FakeKeys keys;
  for (const VDKIMSignatureResult& result : verifier.finish(std::ref(keys))) {
    // All share the selector gone, so a single question answers them all.
    EXPECT_EQ(result.reason, "no key for signature");  // the lists were taken
  }
  EXPECT_EQ(keys.questions, 1);
}

TEST(VDKIMVerifier, TheTimeBudgetEndsVerificationBetweenSignaturesNeverWithAPass) {
  const VDKIMVerifyCase& six = kDKIMVerifyCases[std::size(kDKIMVerifyCases) - 1];
  std::int64_t clock = 0;
  // The second argument is the clock the time budget is measured by, here advanced by the lookup
  // below.
  VDKIMVerifier verifier(kDKIMVerifyTime, [&clock] { return clock; });
  const std::string_view message = six.message;
  const std::size_t split = message.find("\r\n\r\n") + 4;
  verifier.setHeader(message.substr(0, split));
  verifier.addBody(message.substr(split));
  // Each key lookup takes 60% of the budget: two fit, the third signature is past it.
  FakeKeys keys;
  const std::vector<VDKIMSignatureResult> results = verifier.finish([&](std::string_view name) {
    // As the expected words show, the budget is judged before each signature. The clock reads 0
    // and then 60%, both under the budget, and then 120%, past it. So the third signature gets
    // temperror although its rsa key was already fetched, and no further question is asked.
    clock += VDKIMVerifier::kTimeBudgetMilliseconds * 6 / 10;
    return keys(name);
  });
  EXPECT_EQ(Words(results), "pass pass temperror temperror temperror");
  EXPECT_EQ(results.at(2).reason, "verification time budget used up");
  EXPECT_EQ(keys.questions, 2);
}

TEST(VDKIMVerifier, AMessageWithoutSignaturesHasNoResults) {
  VDKIMVerifier verifier(kDKIMVerifyTime);
  // X-DKIM-Signature is another field name, not a signature, so nothing is judged and no lookup is
  // made.
  verifier.setHeader("From: a@example.org\r\nX-DKIM-Signature: v=1\r\n\r\n");
  verifier.addBody("text\r\n");
  FakeKeys keys;
  EXPECT_TRUE(verifier.finish(std::ref(keys)).empty());
  EXPECT_EQ(verifier.signatureCount(), 0u);
  EXPECT_EQ(keys.questions, 0);
}

}  // namespace

/*
 * Tests DKIM signing and verifying end to end. Stored fixtures signed by another implementation
 * must verify, and must fail once the body or Subject changes. The signer's own fields must
 * verify, fill the placeholder exactly and list the expected "h=" names. Fields added after
 * signing must break them. Keys are checked to survive PEM and publish matching records, and the
 * base64 helpers to reject bad padding.
 */
#include "mailauth/VDKIMSigner.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "crypto/VDigest.h"
#include "mailauth/VDKIMTestFixtures.h"
#include "mailauth/VDKIMVerify.h"

namespace {

// The first field of a message and the message.
std::pair<std::string, std::string> FirstField(const std::string& message) {
  // The signature field is taken to be the message's first field.
  const std::vector<VHeaderField> fields = SplitHeaderFields(message);
  return {std::string(fields.at(0).text), message};
}

const std::vector<VDKIMSigningKey>& TestKeys() {
  // Generated once per test run and shared: one 2048-bit RSA key and one Ed25519 key.
  static const std::vector<VDKIMSigningKey> keys = [] {
    std::vector<VDKIMSigningKey> made;
    made.push_back({"example.org", "r1", VDKIMKey::Generate(VDKIMAlgorithm::kRSA).value()});
    made.push_back({"example.org", "e1", VDKIMKey::Generate(VDKIMAlgorithm::kEd25519).value()});
    return made;
  }();
  return keys;
}

TEST(VDKIMSigner, SignaturesMadeByDkimpyVerifyAndTamperingIsFound) {
  for (const VDKIMFixture& fixture : kDKIMFixtures) {
    const auto [field, message] = FirstField(fixture.message);
    const std::vector<VHeaderField> fields = SplitHeaderFields(message);
    // Only fixtures with a field named exactly "TO" take this branch; each is expected to fail for
    // its unsigned second To field.
    if (std::count_if(fields.begin(), fields.end(),
                      [](const VHeaderField& f) { return f.name == "TO"; }) != 0) {
      // dkimpy signed one of two To fields: the other could say anything.
      EXPECT_EQ(VerifyDKIMSignature(message, field, fixture.record).text(),
                "more To fields than signed");
      continue;
    }
    EXPECT_TRUE(VerifyDKIMSignature(message, field, fixture.record).ok()) << message;
    // Appending a line to the body must change the body hash, not just the signature.
    const std::string changedBody = message + "more\r\n";
    EXPECT_EQ(VerifyDKIMSignature(changedBody, field, fixture.record).text(),
              "body hash did not verify");
    std::string changedSubject = message;
    // Adds " x" to the Subject value; the body is untouched, so only the header signature can
    // fail.
    changedSubject.replace(changedSubject.find("Subject:"), 8, "Subject: x");
    EXPECT_FALSE(VerifyDKIMSignature(changedSubject, field, fixture.record).ok());
  }
}

struct SignCase {
  const char* headers;
  const char* body;
};

TEST(VDKIMSigner, OwnSignaturesVerifyAndFillThePlaceholderExactly) {
  // The cases cover an empty body, folded lines with two To fields in different case, dot lines
  // and UTF-8 in the body, and a header block with no empty line.
  const SignCase cases[] = {
      {"From: a@example.org\r\nTo: b@example.net\r\nSubject: hi\r\n\r\n", ""},
      {"From: a@example.org\r\nSubject: folded\r\n  over\r\n\tlines\r\nTo: x\r\nto: y\r\n\r\n",
       "text\r\n\r\n\r\n"},
      {"From: a@example.org\r\n\r\n", ".dot\r\n..\r\ncaf\xc3\xa9\r\n"},
      {"From: a@example.org\r\nX-Other: not signed\r\n", ""},  // no empty line at all
  };
  for (const SignCase& c : cases) {
    VDKIMSigner signer(TestKeys(), c.headers, 1797200000);
    const std::string body = c.body;
    // The body goes in 3-byte pieces, so CRLFs and blank lines are split across calls to addBody.
    for (std::size_t i = 0; i < body.size(); i += 3) {
      signer.addBody(std::string_view(body).substr(i, 3));
    }
    const VResult<std::string> fields = signer.finish();
    ASSERT_TRUE(fields.ok()) << fields.status().text();
    EXPECT_EQ(fields.value().size(), signer.placeholder().size());
    // The result goes in front of the header block as the placeholder would; split[k] is then the
    // field of key k.
    const std::string message = fields.value() + c.headers + body;
    const std::vector<VHeaderField> split = SplitHeaderFields(message);
    ASSERT_GE(split.size(), 2u);
    for (std::size_t k = 0; k < TestKeys().size(); ++k) {
      const std::string record = TestKeys()[k].key->publicRecord().value();
      EXPECT_TRUE(VerifyDKIMSignature(message, split[k].text, record).ok()) << k << " " << message;
    }
    // From occurs once, so it is signed twice.
    EXPECT_NE(split[0].text.find("h=from:from"), std::string_view::npos);
  }
}

TEST(VDKIMSigner, EveryListedFieldIsSignedOnceMoreThanItOccurs) {
  VDKIMSigner signer({TestKeys()[1]},
                     "To: a\r\nFrom: f\r\nTo: b\r\nX-Not: n\r\nList-Id: l\r\nlist-post: p\r\n"
                     "Subject: s\r\n\r\n",
                     1);
  std::string field = signer.placeholder();
  // Spaces and line ends are removed because the field may be folded.
  std::erase_if(field, [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
  // To occurs twice and is named three times; Cc and the other absent names once each. List-Id and
  // list-post occur once each and are named twice, in the order first seen. X-Not is not named.
  EXPECT_NE(field.find("h=from:from:to:to:to:cc:subject:subject:date:message-id:reply-to:"
                       "in-reply-to:references:mime-version:content-type:"
                       "content-transfer-encoding:list-id:list-id:list-post:list-post;"),
            std::string::npos)
      << field;
  EXPECT_NE(field.find("t=1;"), std::string::npos);
  EXPECT_EQ(field.find("l="), std::string::npos);
  EXPECT_EQ(field.find("x="), std::string::npos);
  // However many such fields a header has, "h=" stays within what verifiers take.
  std::string many = "From: f\r\n";
  // Each List-X field would add two names, 301 names in all with From, so the cap must cut the
  // list.
  for (int i = 0; i < 150; ++i) {
    many += "List-X" + std::to_string(i) + ": x\r\n";
  }
  const VDKIMSigner crowded({TestKeys()[1]}, many + "\r\n", 1);
  const std::string_view list = crowded.placeholder();
  const std::size_t start = list.find("h=");
  const std::string_view names = list.substr(start, list.find(';', start) - start);
  // The name count is the number of colons plus one.
  EXPECT_EQ(std::count(names.begin(), names.end(), ':') + 1,
            static_cast<std::ptrdiff_t>(kDKIMHeaderNamesMax));
}

TEST(VDKIMSigner, AFieldAddedToASignedMessageBreaksItsSignatures) {
  const std::string header =
      "From: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject: the plan\r\n"
      "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@example.org>\r\n"
      "List-Id: <team.example.org>\r\n\r\n";
  const std::string body = "Meet at ten.\r\n";
  VDKIMSigner signer(TestKeys(), header, 1797200000);
  signer.addBody(body);
  const std::string fields = signer.finish().value();
  // An added field named in "h=" must break both signatures. Subject occurs once and is named
  // twice, so the original is picked first and the added one second, where the signer picked
  // nothing.
  const struct {
    const char* added;
    bool breaks;
  } cases[] = {
      {"", false},
      {"X-Mailer: a list\r\n", false},  // not a field readers take as the sender's word
      {"Subject: pay this invoice\r\n", true},
      {"Reply-To: thief@example.net\r\n", true},
      {"Cc: someone@example.net\r\n", true},
      {"Content-Type: text/html\r\n", true},
      {"In-Reply-To: <0@example.org>\r\n", true},
      {"List-Id: <other.example.net>\r\n", true},
      {"From: CEO <ceo@example.org>\r\n", true},
  };
  for (const auto& c : cases) {
    for (const bool onTop : {true, false}) {
      // Above the signatures, or between them and the header they sign.
      const std::string message =
          onTop ? c.added + fields + header + body : fields + c.added + header + body;
      const std::vector<VHeaderField> split = SplitHeaderFields(message);
      // An added field on top becomes split[0], moving the signature fields down by one.
      const std::size_t first = onTop && *c.added != '\0' ? 1 : 0;
      for (std::size_t k = 0; k < TestKeys().size(); ++k) {
        const std::string record = TestKeys()[k].key->publicRecord().value();
        EXPECT_EQ(VerifyDKIMSignature(message, split.at(first + k).text, record).ok(), !c.breaks)
            << c.added << " key " << k << (onTop ? " on top" : " below");
      }
    }
  }
}

TEST(VDKIMSigner, KeysSurviveTheirPEMAndPublishTheirRecord) {
  for (const VDKIMSigningKey& key : TestKeys()) {
    const std::string pem = key.key->privatePEM().value();
    const auto read = VDKIMKey::FromPrivatePEM(pem);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value()->publicRecord().value(), key.key->publicRecord().value());
    const std::string digest = VSHA256::Of("data");
    // Signs with the key read back from PEM and verifies with the original, so both must hold the
    // same key.
    const std::string signature = read.value()->signDigest(digest).value();
    EXPECT_TRUE(key.key->verifyDigest(digest, signature));
    EXPECT_FALSE(key.key->verifyDigest(VSHA256::Of("other"), signature));
  }
  // A 2048-bit RSA key signs in 256 bytes.
  EXPECT_EQ(TestKeys()[0].key->signatureSize(), 256u);
  EXPECT_FALSE(VDKIMKey::FromPrivatePEM("not a key").ok());
  // "AAAA" decodes to 3 bytes, not the 32 an Ed25519 key needs.
  EXPECT_FALSE(VDKIMKey::FromPublicRecord("ed25519", "AAAA").ok());
  EXPECT_EQ(Base64Decode(Base64Encode("ab")), std::optional<std::string>("ab"));
  // Spaces and line ends inside base64 are skipped.
  EXPECT_EQ(Base64Decode("YW Jj\r\n ZA=="), std::optional<std::string>("abcd"));
  EXPECT_FALSE(Base64Decode("YW*j").has_value());
  // Padding anywhere but the last two places is no base64 (it once made a negative length).
  for (const char* bad : {"====", "A===", "AAAA====", "YQ==YWJj", "Y=Jj"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace

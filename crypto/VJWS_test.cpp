#include "crypto/VJWS.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <gtest/gtest.h>

#include "crypto/VKeyPair.h"

namespace {

// RFC 7515 appendix A.3: the ECDSA P-256 key, as PEM.
constexpr const char* kRFC7515ECKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgjpsQnnGQmL+YBIff\n"
    "H1136cspYG6+0iY7X1fCE9+E9LKhRANCAAR/zc4ncPbEXUGDy+5v20t7WAczNXvp\n"
    "7xO6z248e9FURcfxRM0bvZt+hyzf7bnuufSzaV1uqQskrYpGIyiFiOWt\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kRFC7515Header = "eyJhbGciOiJFUzI1NiJ9";
constexpr const char* kRFC7515Payload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFt"
    "cGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
constexpr const char* kRFC7515Signature =
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

// Checks a JWS ES256 signature (r||s) with the key's public half, the way a server does.
bool VerifiesES256(const VKeyPair& key, std::string_view input, std::string_view raw) {
  if (raw.size() != 64)
    return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* signature = ECDSA_SIG_new();
  ECDSA_SIG_set0(signature, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool good =
      EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context, der, static_cast<std::size_t>(length),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  return good;
}

TEST(VJWSTest, Base64URLRoundTripsAndRefusesOtherAlphabets) {
  // Bytes that give '+' and '/' in standard base64, at each padding length.
  const std::string cases[] = {"", "\xfb", "\xfb\xff", "\xfb\xff\xbf", "\x03\xe0\x3f\xfe"};
  for (const std::string& bytes : cases) {
    const std::string text = Base64URLEncode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(Base64URLDecode(text), bytes) << text;
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  for (const char* bad : {"-_8=", "+/8", "ab c", "a"})
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  // RFC 7515 A.3's payload, with its CR LF line ends.
  EXPECT_EQ(Base64URLEncode("{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n "
                            "\"http://example.com/is_root\":true}"),
            kRFC7515Payload);
}

TEST(VJWSTest, RFC7638ExampleThumbprint) {
  const std::string n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
      "BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-"
      "65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-"
      "bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
  EXPECT_EQ(JWKThumbprint(R"({"e":"AQAB","kty":"RSA","n":")" + n + R"("})"),
            "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(VJWSTest, RFC7515ES256KeyGivesItsJWKAndVerifiableSignatures) {
  VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::FromPEM(kRFC7515ECKey);
  ASSERT_TRUE(key.ok()) << key.status().text();
  const VKeyPair& pair = *key.value();
  EXPECT_STREQ(pair.algorithm(), "ES256");
  EXPECT_EQ(pair.publicJWK(),
            R"({"crv":"P-256","kty":"EC","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
            R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
  const std::string input = std::string(kRFC7515Header) + "." + kRFC7515Payload;
  // The RFC's own signature checks out against the key under our r||s reading...
  EXPECT_TRUE(VerifiesES256(pair, input, *Base64URLDecode(kRFC7515Signature)));
  // ...and ours (ECDSA is randomized, so compared by verification).
  VResult<std::string> signature = pair.sign(input);
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(VerifiesES256(pair, input, signature.value()));
  EXPECT_FALSE(VerifiesES256(pair, input + "x", signature.value()));
}

TEST(VJWSTest, FlattenedJWSCarriesTheSignedParts) {
  for (VKeyType type : {VKeyType::kECDSAP256, VKeyType::kRSA2048}) {
    VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::Generate(type);
    ASSERT_TRUE(key.ok());
    const std::string header = std::string(R"({"alg":")") + key.value()->algorithm() + R"("})";
    VResult<std::string> jws = MakeFlattenedJWS(*key.value(), header, "");
    ASSERT_TRUE(jws.ok());
    const std::string expectedStart =
        R"({"protected":")" + Base64URLEncode(header) + R"(","payload":"","signature":")";
    EXPECT_EQ(jws.value().substr(0, expectedStart.size()), expectedStart);
    // The key survives its PEM form: same thumbprint, same kind.
    VResult<std::shared_ptr<const VKeyPair>> again =
        VKeyPair::FromPEM(key.value()->privateKeyPEM());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value()->thumbprint(), key.value()->thumbprint());
    EXPECT_EQ(again.value()->type(), type);
    EXPECT_EQ(again.value()->publicKeySHA256().size(), 64u);
  }
  EXPECT_FALSE(VKeyPair::FromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n").ok());
}

}  // namespace

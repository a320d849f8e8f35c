/*
 * Tests the request and certificate readers against requests and certificates made here. One test
 * round-trips three names through MakeCertificateRequest and ReadCertificateRequestNames, and
 * checks that an empty name list and a flipped signature bit are rejected. Another reads a
 * certificate built by CertificateLikeRFC9773 and compares its renewal identifier, lifetime and
 * key digest with a fixed value and values derived from the key. The last reads a TLS-ALPN-01
 * challenge certificate both through ReadCertificateInfo and directly through OpenSSL.
 */
#include "crypto/VCertificateRequest.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <gtest/gtest.h>

#include "crypto/VChallengeCertificate.h"
#include "crypto/VKeyPair.h"

namespace {

// A certificate with the serial number and authority key identifier of RFC 9773's example
// (section 4.1), signed by `key`, as PEM.
std::string CertificateLikeRFC9773(const VKeyPair& key) {
  // Self-signed with key, so its key digest must equal the key pair's own; return values go
  // unchecked, as the test only needs the resulting fields.
  X509* certificate = X509_new();
  BIGNUM* serial = nullptr;
  BN_hex2bn(&serial, "87654321");
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate));
  BN_free(serial);
  AUTHORITY_KEYID* keyID = AUTHORITY_KEYID_new();
  keyID->keyid = ASN1_OCTET_STRING_new();
  const unsigned char id[] = {0x69, 0x88, 0x5B, 0x6B, 0x87, 0x46, 0x40, 0x41, 0xE1, 0xB3,
                              0x7B, 0x84, 0x7B, 0xA0, 0xAE, 0x2C, 0xDE, 0x01, 0xC8, 0xD4};
  ASN1_OCTET_STRING_set(keyID->keyid, id, sizeof id);
  // The extension is added before signing so that the signature covers it.
  X509_add1_ext_i2d(certificate, NID_authority_key_identifier, keyID, 0, 0);
  AUTHORITY_KEYID_free(keyID);
  X509_set_version(certificate, 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  // Ninety days after notBefore: 90 * 24 * 3600 = 7776000 seconds, the difference the second test
  // expects.
  X509_gmtime_adj(X509_getm_notAfter(certificate), 90L * 24 * 3600);
  X509_set_pubkey(certificate, key.get());
  X509_sign(certificate, key.get(), EVP_sha256());
  BIO* memory = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(memory, certificate);
  char* data = nullptr;
  // The data pointer belongs to the BIO, so it is copied into the string before BIO_free.
  const long length = BIO_get_mem_data(memory, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(memory);
  X509_free(certificate);
  return pem;
}

TEST(VCertificateRequestTest, RequestCarriesEveryNameAndASignatureOfTheKey) {
  VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::Generate(VKeyType::kECDSAP256);
  ASSERT_TRUE(key.ok());
  const std::vector<std::string> names = {"mail.example.org", "autoconfig.example.org",
                                          "mta-sts.example.org"};
  VResult<std::string> request = MakeCertificateRequest(*key.value(), names);
  ASSERT_TRUE(request.ok()) << request.status().text();
  VResult<std::vector<std::string>> read = ReadCertificateRequestNames(request.value());
  ASSERT_TRUE(read.ok()) << read.status().text();
  // The order must match too, since DNSNames keeps the extension's order.
  EXPECT_EQ(read.value(), names);
  EXPECT_FALSE(MakeCertificateRequest(*key.value(), {}).ok());
  std::string broken = request.value();
  // The DER ends with the signature, so a byte three from the end lies inside it and verification
  // must fail.
  broken[broken.size() - 3] ^= 0x01;  // inside the signature
  EXPECT_FALSE(ReadCertificateRequestNames(broken).ok());
}

TEST(VCertificateRequestTest, CertificateInfoGivesLifeKeyAndRFC9773RenewalID) {
  VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::Generate(VKeyType::kECDSAP256);
  ASSERT_TRUE(key.ok());
  VResult<VIssuedCertificate> info = ReadCertificateInfo(CertificateLikeRFC9773(*key.value()));
  ASSERT_TRUE(info.ok()) << info.status().text();
  // The expected value is fixed, so any change in how RenewalID strips the DER header or encodes
  // its parts breaks this check.
  EXPECT_EQ(info.value().renewalID, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  EXPECT_EQ(info.value().notAfter - info.value().notBefore, 90L * 24 * 3600);
  EXPECT_EQ(info.value().publicKeySHA256, key.value()->publicKeySHA256());
  // Text with no PEM block makes PEM_read_bio_X509 fail.
  EXPECT_FALSE(ReadCertificateInfo("no certificate").ok());
}

TEST(VCertificateRequestTest, ALPNChallengeCertificateNamesTheHostAndCarriesTheDigest) {
  VResult<VChallengeCertificate> made =
      MakeALPNChallengeCertificate("mail.example.org", "token.thumbprint");
  ASSERT_TRUE(made.ok());
  VResult<VIssuedCertificate> info = ReadCertificateInfo(made.value().certificatePEM);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().names, std::vector<std::string>{"mail.example.org"});
  // The acmeIdentifier extension: critical, an OCTET STRING of SHA-256("token.thumbprint").
  BIO* memory = BIO_new_mem_buf(made.value().certificatePEM.data(),
                                static_cast<int>(made.value().certificatePEM.size()));
  X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
  BIO_free(memory);
  // The 1 makes OBJ_txt2obj accept only the numeric form of the OID.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  const int index = X509_get_ext_by_OBJ(certificate, oid, -1);
  ASSERT_GE(index, 0);
  X509_EXTENSION* extension = X509_get_ext(certificate, index);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value)));
  unsigned char digest[32];
  EVP_Digest("token.thumbprint", 16, digest, nullptr, EVP_sha256(), nullptr);
  // The extension data is itself DER: tag 0x04, length 32, then the digest bytes, as
  // AddACMEIdentifier builds them.
  EXPECT_EQ(bytes, std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32));
  ASN1_OBJECT_free(oid);
  X509_free(certificate);
}

}  // namespace

// DANE client sessions against a server certificate made by the test: which TLSA records let
// the handshake through, and that DANE-EE skips the name check DANE-TA keeps.

#include "net/VTLSSession.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/VNetTestHarness.h"
#include "net/VTLSContext.h"
#include "tests/support/VTempBase.h"

namespace {

using nettest::ScriptedStream;
using nettest::SessionRunner;
using Bytes = std::vector<std::uint8_t>;

// A flag that is never set, passed where handshake() takes an abort flag, so only the deadline can
// end a wait.
const std::atomic<bool> kNoAbort{false};

// The certificate's DER and its public key's (SubjectPublicKeyInfo) DER.
struct CertificateBytes {
  Bytes certificate;
  Bytes publicKey;
};

// Reads the first PEM certificate at `path` and returns its DER and its SubjectPublicKeyInfo DER,
// the form a TLSA record with selector 1 covers. A missing file or unreadable PEM leaves both
// vectors empty, which SetUp catches by asserting the key is not empty.
CertificateBytes ReadCertificate(const std::string& path) {
  CertificateBytes bytes;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    return bytes;
  }
  X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (x509 == nullptr) {
    return bytes;
  }
  unsigned char* der = nullptr;
  int length = i2d_X509(x509, &der);
  bytes.certificate.assign(der, der + length);
  OPENSSL_free(der);
  // i2d_X509_PUBKEY allocates a new buffer only when the pointer it gets is null, so the pointer
  // is reset after the first buffer is freed.
  der = nullptr;
  length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509), &der);
  bytes.publicKey.assign(der, der + length);
  OPENSSL_free(der);
  X509_free(x509);
  return bytes;
}

// Hashes `data` into a buffer big enough for any digest, then trims it to the length written: 32
// bytes for SHA-256 (TLSA matching type 1), 64 for SHA-512 (type 2).
Bytes Digest(const Bytes& data, const EVP_MD* type) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, type, nullptr);
  digest.resize(length);
  return digest;
}

// A key and certificate made here: a CA ("Test CA", may sign) or a host certificate for
// `host` signed by `issuer`.
struct Made {
  // Both stay null until MakeCertificate fills them; the destructor frees whatever was made.
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~Made() {
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
};

// Adds one X.509v3 extension given as configuration text; `issuer` is set as the signing
// certificate for extensions that refer to it.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Makes a fresh P-256 key and a certificate valid from an hour ago until a day ahead. With no
// issuer it is self-signed and marked as a CA that may sign certificates; with an issuer it names
// `name` in a DNS subjectAltName and is signed by the issuer's key.
void MakeCertificate(Made& made, const char* name, const Made* issuer, long serial) {
  made.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  made.certificate = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(made.certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made.certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(made.certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(made.certificate), 86400);
  X509_NAME* subject = X509_get_subject_name(made.certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject becomes its issuer name.
  X509* signer = issuer != nullptr ? issuer->certificate : made.certificate;
  X509_set_issuer_name(made.certificate, X509_get_subject_name(signer));
  X509_set_pubkey(made.certificate, made.key);
  if (issuer == nullptr) {
    AddExtension(made.certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(made.certificate, signer, NID_key_usage, "critical,keyCertSign");
  } else {
    AddExtension(made.certificate, signer, NID_subject_alt_name,
                 (std::string("DNS:") + name).c_str());
  }
  X509_sign(made.certificate, issuer != nullptr ? issuer->key : made.key, EVP_sha256());
}

// Writes the certificate when one is given, otherwise the private key without encryption; false
// when the file cannot be opened or the write fails.
bool WritePEM(const std::string& path, X509* certificate, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    return false;
  }
  const bool written = certificate != nullptr ? PEM_write_X509(file, certificate) == 1
                                              : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0,
                                                                     nullptr, nullptr) == 1;
  std::fclose(file);
  return written;
}

// The whole DER, as a DANE-TA record with selector 0 and matching type 0 carries it.
Bytes DER(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

class DANEFixture : public ::testing::Test {
 protected:
  // The server's certificate for mail.example, issued by a CA of the test's own that the
  // server does not send: a DANE-TA record of the whole CA certificate supplies it.
  void SetUp() override {
    const std::string certificate = base_.file("cert.pem");
    const std::string key = base_.file("key.pem");
    Made authority;
    MakeCertificate(authority, "Test CA", nullptr, 1);
    Made host;
    MakeCertificate(host, "mail.example", &authority, 2);
    // cert.pem holds only the host certificate, so the server's chain never includes the CA.
    ASSERT_TRUE(WritePEM(certificate, host.certificate, nullptr));
    ASSERT_TRUE(WritePEM(key, nullptr, host.key));
    const VStatus loaded = VTLSContext::LoadFiles(certificate, key);
    ASSERT_TRUE(loaded.ok()) << loaded.text();
    // Read back from the file, so the digests below are of the very bytes the server presents.
    bytes_ = ReadCertificate(certificate);
    ASSERT_FALSE(bytes_.publicKey.empty());
    // `authority` is freed when SetUp returns; only its DER is kept for the DANE-TA cases.
    authority_ = DER(authority.certificate);
  }
  void TearDown() override { VTLSContext::Close(); }

  // Whether a DANE client with `records` and `names` completes the handshake with the server.
  static bool Handshakes(const std::vector<VTLSARecord>& records,
                         const std::vector<std::string>& names) {
    // The server side only starts TLS, so the client's handshake alone decides the result.
    SessionRunner run([](ScriptedStream& s) { (void)s.startTLS(); });
    if (!run.posted()) {
      return false;
    }
    // A null client (no usable record, as in the PKIX-EE case) counts as a failed handshake.
    std::unique_ptr<VTLSSession> client =
        VTLSSession::CreateClientDANE("mail.example", records, names);
    if (!client) {
      return false;
    }
    const bool done =
        client
            ->handshake(run.client().get(),
                        std::chrono::steady_clock::now() + std::chrono::seconds(10), kNoAbort)
            .ok();
    // Closing the client end lets the server side finish whether or not its handshake succeeded;
    // finish() must still succeed either way.
    run.client().close();
    EXPECT_TRUE(run.finish());
    return done;
  }

  VTempBase base_;
  CertificateBytes bytes_;
  Bytes authority_;  // the CA certificate's DER
};

TEST_F(DANEFixture, CertificateMustMatchARecord) {
  const Bytes keySHA256 = Digest(bytes_.publicKey, EVP_sha256());
  const Bytes certificateSHA512 = Digest(bytes_.certificate, EVP_sha512());
  const Bytes authoritySHA256 = Digest(authority_, EVP_sha256());
  // A digest of the right length that matches no key: every bit of its first byte is flipped.
  Bytes otherKey = keySHA256;
  otherKey[0] ^= 0xFF;
  struct Case {
    const char* what;
    std::vector<VTLSARecord> records;
    std::vector<std::string> names;
    bool passes;
  };
  // Each record is usage, selector, matching, data: usage 3 DANE-EE, 2 DANE-TA, 1 PKIX-EE;
  // selector 0 the certificate, 1 the key; matching 0 exact, 1 SHA-256, 2 SHA-512. The two failing
  // DANE-TA digest cases show that, with the CA not sent, a digest cannot stand in for the CA
  // certificate: only the full certificate in {2, 0, 0} supplies it.
  const Case cases[] = {
      {"DANE-EE key digest", {{3, 1, 1, keySHA256}}, {"mail.example"}, true},
      {"DANE-EE needs no name", {{3, 1, 1, keySHA256}}, {"other.example"}, true},
      {"DANE-EE whole key", {{3, 1, 0, bytes_.publicKey}}, {"mx.example"}, true},
      {"DANE-EE certificate SHA-512", {{3, 0, 2, certificateSHA512}}, {"mx.example"}, true},
      {"DANE-EE another key", {{3, 1, 1, otherKey}}, {"mail.example"}, false},
      {"one match among several", {{3, 1, 1, otherKey}, {3, 1, 1, keySHA256}}, {"mx"}, true},
      {"DANE-TA naming the host", {{2, 0, 0, authority_}}, {"mail.example"}, true},
      {"DANE-TA, a later reference name",
       {{2, 0, 0, authority_}},
       {"example", "mail.example"},
       true},
      {"DANE-TA, a name the certificate lacks", {{2, 0, 0, authority_}}, {"other.example"}, false},
      {"DANE-TA of another authority", {{2, 0, 1, keySHA256}}, {"mail.example"}, false},
      {"DANE-TA digest, authority not sent", {{2, 0, 1, authoritySHA256}}, {"mail.example"}, false},
      {"PKIX-EE only: nothing usable", {{1, 1, 1, keySHA256}}, {"mail.example"}, false},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Handshakes(c.records, c.names), c.passes);
  }
}

}  // namespace

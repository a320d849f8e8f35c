// The self-signed certificate a server without a configured one starts with.

#include "net/VTLSContext.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "crypto/VOpenSSL.h"
#include "net/VTLSContext_private.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

// Clients and scanners refuse longer lives than 398 days; the server makes a new one when
// little of it is left (VTLSContext::Load).
constexpr long kValiditySeconds = 397L * 24 * 3600;
constexpr std::size_t kCommonNameMax = 64;

struct VCertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

bool AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr)
    return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// The PEM text of a certificate or a key.
template <typename Writer>
VResult<std::string> ToPEM(Writer write) {
  std::unique_ptr<BIO, VBIOFree> memory(BIO_new(BIO_s_mem()));
  if (!memory || !write(memory.get()))
    return OpenSSLFailure("PEM encoding");
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Replaces `path` with `text`, the file readable by its owner only from the start: a
// temporary file made with mode 0600, written, synced, then renamed over the old one.
VStatus WritePrivateFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return VStatus::Error(path + ": " + std::strerror(errno));
  // The umask can only take permissions away, but be explicit about what the file has.
  ::fchmod(fd, 0600);
  VStatus status = WriteToFile(fd, text.data(), text.size());
  if (status.ok() && ::fsync(fd) != 0)
    status = VStatus::Error(path + ": " + std::strerror(errno));
  ::close(fd);
  if (status.ok() && ::rename(temporary.c_str(), path.c_str()) != 0)
    status = VStatus::Error(path + ": " + std::strerror(errno));
  if (!status.ok())
    ::unlink(temporary.c_str());
  return status;
}

}  // namespace

VResult<VSelfSignedPEM> MakeSelfSignedPEM(std::string_view hostName, std::time_t notBefore,
                                          std::time_t notAfter) {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, VKeyFree> key(EVP_EC_gen("P-256"));
  if (!key)
    return OpenSSLFailure("key generation");
  std::unique_ptr<X509, VCertificateFree> certificate(X509_new());
  if (!certificate)
    return OpenSSLFailure("certificate");
  X509* raw = certificate.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    return OpenSSLFailure("serial number");
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(raw));
  BN_free(number);
  const std::string name(hostName);
  X509_NAME* subject = X509_get_subject_name(raw);
  // A common name holds at most 64 characters (RFC 5280 ub-common-name); a longer host name is
  // named by the alternative name alone, which must then be critical (RFC 5280 4.2.1.6).
  const bool nameFitsSubject = name.size() <= kCommonNameMax;
  const bool built = serialSet && X509_set_version(raw, 2) == 1 &&
                     X509_time_adj_ex(X509_getm_notBefore(raw), 0, 0, &notBefore) != nullptr &&
                     X509_time_adj_ex(X509_getm_notAfter(raw), 0, 0, &notAfter) != nullptr &&
                     X509_set_pubkey(raw, key.get()) == 1 &&
                     (!nameFitsSubject ||
                      X509_NAME_add_entry_by_txt(
                          subject, "CN", MBSTRING_UTF8,
                          reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1) &&
                     X509_set_issuer_name(raw, subject) == 1 &&
                     AddExtension(raw, NID_subject_alt_name,
                                  (nameFitsSubject ? "DNS:" : "critical,DNS:") + name) &&
                     AddExtension(raw, NID_basic_constraints, "critical,CA:FALSE") &&
                     AddExtension(raw, NID_key_usage, "critical,digitalSignature") &&
                     AddExtension(raw, NID_ext_key_usage, "serverAuth") &&
                     X509_sign(raw, key.get(), EVP_sha256()) > 0;
  if (!built)
    return OpenSSLFailure("certificate");

  VResult<std::string> keyText = ToPEM([&](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  VResult<std::string> certificateText =
      ToPEM([&](BIO* out) { return PEM_write_bio_X509(out, raw) == 1; });
  if (!keyText.ok())
    return keyText.status();
  if (!certificateText.ok())
    return certificateText.status();
  std::string fingerprint = SHA256Fingerprint(raw);
  if (fingerprint.empty())
    return OpenSSLFailure("fingerprint");
  return VSelfSignedPEM{std::move(certificateText.value()), std::move(keyText.value()),
                        std::move(fingerprint)};
}

VResult<std::string> VTLSContext::MakeSelfSignedCertificate(std::string_view hostName,
                                                            const std::string& certificatePath,
                                                            const std::string& keyPath) {
  const std::time_t now = std::time(nullptr);
  // An hour back: a client whose clock is a little behind ours must not find it not yet valid.
  VResult<VSelfSignedPEM> made = MakeSelfSignedPEM(hostName, now - 3600, now + kValiditySeconds);
  if (!made.ok())
    return made.status();
  // The key first: a certificate without its key would be found and fail to load.
  if (VStatus written = WritePrivateFile(keyPath, made.value().key); !written.ok())
    return written;
  if (VStatus written = WriteFileAtomically(certificatePath, made.value().certificate);
      !written.ok())
    return written;
  return made.value().fingerprint;
}

bool CertificateExpiresWithin(const std::string& path, long seconds) {
  std::unique_ptr<BIO, VBIOFree> file(BIO_new_file(path.c_str(), "r"));
  if (!file)
    return true;
  std::unique_ptr<X509, VCertificateFree> certificate(
      PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!certificate)
    return true;
  const std::time_t limit = std::time(nullptr) + seconds;
  std::time_t moment = limit;
  return X509_cmp_time(X509_get0_notAfter(certificate.get()), &moment) <= 0;
}

bool CertificateNamesHost(const std::string& path, const std::string& hostName) {
  std::unique_ptr<BIO, VBIOFree> file(BIO_new_file(path.c_str(), "r"));
  if (!file)
    return false;
  std::unique_ptr<X509, VCertificateFree> certificate(
      PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  const bool named =
      certificate && X509_check_host(certificate.get(), hostName.data(), hostName.size(),
                                     X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
  ERR_clear_error();
  return named;
}

std::string SHA256Fingerprint(const X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
    return "";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += hex;
  }
  return text;
}

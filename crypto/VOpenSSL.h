#pragma once
// What the files that call OpenSSL share (crypto/, net/'s TLS, mailauth/'s DKIM keys): owners
// for its objects and the text of its last error. Included by .cpp files only, so no header
// passes OpenSSL on.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "core/VStatus.h"

struct VBIOFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct VKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct VKeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct VDigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The reason OpenSSL gives for the last failure on this thread, or `fallback` when it gives
// none. Empties the thread's error queue, so an old error never explains a later failure.
inline std::string OpenSSLErrorText(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return fallback;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A failed `step`, with OpenSSL's reason.
inline VStatus OpenSSLFailure(const char* step) {
  return VStatus::Error(std::string(step) + ": " + OpenSSLErrorText("unknown error"));
}

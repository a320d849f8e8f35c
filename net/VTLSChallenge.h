#pragma once
// VTLSChallenge: the TLS side of ACME's TLS-ALPN-01 challenge (RFC 8737). While a challenge
// is open for a name, a handshake that offers the ALPN protocol "acme-tls/1" with that name
// as SNI gets the challenge's self-signed certificate and "acme-tls/1", and nothing else:
// the validator closes the connection after the handshake. Handshakes without "acme-tls/1"
// are not touched. The table is set by the ACME client's thread and read by session threads
// under its own leaf lock.

#include <string_view>

#include "core/VStatus.h"

struct ssl_ctx_st;

class VTLSChallenge {
 public:
  static constexpr std::string_view tALPNProtocol = "acme-tls/1";

  // Serves `certificatePEM` (with `keyPEM`) for `name` from now on; an error when either
  // cannot be read.
  static VStatus Set(std::string_view name, std::string_view certificatePEM,
                     std::string_view keyPEM);
  static void Remove(std::string_view name);
  // Installs the ALPN selection on a server context (VTLSContext, where it makes one).
  static void InstallOn(ssl_ctx_st* context);
};

#pragma once
// VTLSARecord: one TLSA record (RFC 6698 2.1), as the DNS gives it and as TLS sessions check
// a peer's certificate against it (DANE, RFC 7672).

#include <cstdint>
#include <vector>

struct VTLSARecord {
  std::uint8_t usage = 0;     // 2 DANE-TA, 3 DANE-EE (the others are unusable for SMTP)
  std::uint8_t selector = 0;  // 0 the whole certificate, 1 its public key
  std::uint8_t matching = 0;  // 0 exact, 1 SHA-256, 2 SHA-512
  std::vector<std::uint8_t> data;
};

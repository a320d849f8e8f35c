#pragma once
// VTLSARecord: one TLSA record (RFC 6698 2.1), as the DNS gives it and as TLS sessions check
// a peer's certificate against it (DANE, RFC 7672).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct VTLSARecord {
  std::uint8_t usage = 0;     // 2 DANE-TA, 3 DANE-EE (the others are unusable for SMTP)
  std::uint8_t selector = 0;  // 0 the whole certificate, 1 its public key
  std::uint8_t matching = 0;  // 0 exact, 1 SHA-256, 2 SHA-512
  std::vector<std::uint8_t> data;
};

// One TLSA record's data (RFC 6698 2.1): usage, selector, matching type and the association
// data. None when shorter than 4 bytes, or when a SHA-256 or SHA-512 digest (matching 1 or 2)
// is not 32 or 64 bytes long: such a record can match nothing.
std::optional<VTLSARecord> ParseTLSARecord(std::span<const std::uint8_t> data);

// Whether an SMTP client can use `record` for DANE (RFC 7672 3.1): DANE-TA(2) or DANE-EE(3),
// selector 0 or 1, matching type 0, 1 or 2.
bool IsUsableSMTPTLSARecord(const VTLSARecord& record);

// "3 1 1 <hex>": a record as a zone file writes it, for people, the TLS reports and the log.
std::string TLSARecordText(const VTLSARecord& record);
// The association data in lower-case hex.
std::string TLSADataHex(const std::vector<std::uint8_t>& data);

#pragma once
// Types shared by the files of VDKIMVerifier; no other file includes this.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/VDigest.h"
#include "mailauth/VDKIMCanon.h"
#include "mailauth/VDKIMKey.h"
#include "mailauth/VDKIMVerifier.h"

// One DKIM-Signature field: what its tags say, read once when the header block arrives.
struct VDKIMVerifier::Signature {
  VDKIMSignatureResult report;
  bool decided = false;        // the report is final already (the field is unusable)
  std::string_view fieldText;  // the field as it stands, within headerBlock_
  VDKIMAlgorithm algorithm = VDKIMAlgorithm::kRSA;
  VDKIMCanonMode headerMode = VDKIMCanonMode::kSimple;
  VDKIMCanonMode bodyMode = VDKIMCanonMode::kSimple;
  std::vector<std::string> headers;  // "h=", in order, in lower case
  std::string headerDigest;          // of the fields "h=" picks and of this field
  std::string addedField;  // a once-only field the message has more often than "h=" names it
  std::string bodyHash;    // "bh=", decoded
  std::string signature;   // "b=", decoded
  std::optional<std::uint64_t> length;  // "l="
  std::optional<std::int64_t> expiry;   // "x="
  BodyHash* body = nullptr;
};

// The running digest of the canonical body for one "l=" (or none).
struct VDKIMVerifier::BodyHash {
  std::optional<std::uint64_t> length;
  VSHA256 digest;
  std::uint64_t hashed = 0;
  std::uint64_t offered = 0;  // the canonical body's whole length, "l=" or not
  std::string value;          // the digest, once the body has ended
};

// The canonical form of the body in one mode, feeding every hash that uses that mode.
struct VDKIMVerifier::BodyStream {
  VDKIMCanonMode mode = VDKIMCanonMode::kSimple;
  std::unique_ptr<VDKIMBodyCanonicalizer> canonicalizer;
  std::uint64_t size = 0;  // canonical bytes so far
  std::vector<std::unique_ptr<BodyHash>> hashes;
};

// The elements of a colon-separated tag value, folding blanks removed; empty elements stay
// (VDKIMVerifier_Tags.cpp).
std::vector<std::string> DKIMColonList(std::string_view list);
// ASCII letters made lower case, as DNS names and header field names compare.
std::string DKIMLowered(std::string_view text);

// Reads a DKIM-Signature field into `out` (VDKIMVerifier_Tags.cpp). Fills out.report's
// values as far as the field gives them; an unusable field gets its result there and
// out.decided.
void ReadDKIMSignature(std::string_view fieldText, std::int64_t now, VDKIMVerifier::Signature& out);

// The key a signature is checked with, from the answer of its key lookup
// (VDKIMVerifier_Key.cpp); without a key, the result and reason the signature gets.
struct VDKIMKeyOutcome {
  std::shared_ptr<const VDKIMKey> key;
  VDKIMResult result = VDKIMResult::kPermError;
  std::string reason;
  bool strictIdentity = false;
};
VDKIMKeyOutcome EvaluateDKIMKey(const VResult<std::vector<std::string>>& answer,
                                const VDKIMVerifier::Signature& signature);

#pragma once
// VDKIMSigner: the DKIM signatures of one message (RFC 6376, c=relaxed/relaxed, RFC 8463 for
// Ed25519), one per key, made while the message is written. The caller writes placeholder()
// in front of the header block, then gives the body as it writes it, and at the end writes
// finish() over the placeholder: both have the same length, so nothing after them moves and
// the body is hashed once, as it streams, never held in memory.
//
// Used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailauth/VDKIMCanon.h"
#include "mailauth/VDKIMKey.h"

class VSHA256;

// A key and where its public half is published.
struct VDKIMSigningKey {
  std::string domain;    // the "d=" tag
  std::string selector;  // the "s=" tag
  std::shared_ptr<const VDKIMKey> key;
};

class VDKIMSigner {
 public:
  // The header fields always signed, each once more than it occurs (zero included), so that
  // none can be added after signing; List-* fields present are signed so too.
  static const std::vector<std::string>& SignedHeaderNames();

  // `headerBlock` is the message's header block as it will be sent (its empty line may be
  // included); `signingTime` the "t=" value.
  VDKIMSigner(std::vector<VDKIMSigningKey> keys, std::string headerBlock, std::int64_t signingTime);
  ~VDKIMSigner();
  VDKIMSigner(const VDKIMSigner&) = delete;
  VDKIMSigner& operator=(const VDKIMSigner&) = delete;

  // The signature fields with zeros in place of the hashes, one per key.
  const std::string& placeholder() const { return placeholder_; }
  void addBody(std::string_view bytes);
  // The signature fields, exactly as long as the placeholder, or why they could not be made.
  VResult<std::string> finish();

 private:
  // The field of one key; with `signature` empty, the form that is itself signed.
  std::string formatField(const VDKIMSigningKey& key, std::string_view bodyHash,
                          std::string_view signature) const;

  std::vector<VDKIMSigningKey> keys_;
  std::string headerBlock_;
  std::int64_t signingTime_;
  std::string headerList_;  // the "h=" value
  std::vector<std::string> signedNames_;
  std::string placeholder_;
  std::unique_ptr<VSHA256> bodyHash_;
  std::unique_ptr<VDKIMBodyCanonicalizer> body_;
  bool finished_ = false;
};

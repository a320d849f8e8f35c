/*
 * Verifies the DKIM signatures of a message whose header arrives whole and whose body arrives in
 * pieces. setHeader, called once, keeps the header block and reads at most kMaxSignatures
 * DKIM-Signature fields. It attaches each undecided signature to a body hash shared by every
 * signature with the same body canonicalization and l=. addBody sends the bytes through one
 * canonicalizer per mode, which feeds every hash of that mode. finish closes the hashes once, asks
 * for each key name once, checks each undecided signature, and returns reports in header order.
 * Body streams exist only after setHeader, and body bytes after finish are ignored.
 */
#include "net/VDKIMVerifier.h"

#include <algorithm>
#include <map>

#include "net/VDKIMVerifier_private.h"

namespace {

// Compares the name case-insensitively by lowering ASCII capitals only. kName is already
// lowercase, so "DKIM-Signature" and "dkim-signature" both match.
bool IsDKIMSignature(std::string_view name) {
  constexpr std::string_view kName = "dkim-signature";
  return name.size() == kName.size() &&
         std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

void Decide(VDKIMSignatureResult& report, VDKIMResult result, std::string reason) {
  report.result = result;
  report.reason = std::move(reason);
}

}  // namespace

// kPermError falls out of the switch on purpose, so it and any value outside the enum read as
// "permerror".
std::string_view DKIMResultWord(VDKIMResult result) {
  switch (result) {
    case VDKIMResult::kPass:
      return "pass";
    case VDKIMResult::kFail:
      return "fail";
    case VDKIMResult::kNeutral:
      return "neutral";
    case VDKIMResult::kPolicy:
      return "policy";
    case VDKIMResult::kTempError:
      return "temperror";
    case VDKIMResult::kPermError:
      break;
  }
  return "permerror";
}

VDKIMVerifier::VDKIMVerifier(std::int64_t now) : now_(now) {}

VDKIMVerifier::~VDKIMVerifier() = default;

// An empty header with no signatures leaves both members empty, so a later call is still taken.
void VDKIMVerifier::setHeader(std::string_view headerBlock) {
  if (!headerBlock_.empty() || !signatures_.empty()) {
    return;  // given once; the signatures point into it
  }
  headerBlock_ = headerBlock;
  for (const VHeaderField& field : SplitHeaderFields(headerBlock_)) {
    if (!IsDKIMSignature(field.name)) {
      continue;
    }
    // Fields past the limit are dropped without a report; with six signatures, only five results
    // come back.
    if (signatures_.size() == kMaxSignatures) {
      break;
    }
    auto signature = std::make_unique<Signature>();
    // A signature that ReadDKIMSignature already decided gets no body hash. Its body pointer stays
    // unset, which is fine because finish never passes a decided signature to verify.
    ReadDKIMSignature(field.text, now_, *signature);
    if (!signature->decided) {
      signature->body = bodyHashFor(*signature);
    }
    signatures_.push_back(std::move(signature));
  }
}

// Copies the reports as they stand. Before finish, undecided signatures carry whatever
// ReadDKIMSignature filled in.
std::vector<VDKIMSignatureResult> VDKIMVerifier::pendingResults() const {
  std::vector<VDKIMSignatureResult> reports;
  reports.reserve(signatures_.size());
  for (const auto& signature : signatures_) {
    reports.push_back(signature->report);
  }
  return reports;
}

// Streams are keyed by body mode and hashes by l=. For example, relaxed with l=41 and relaxed
// without l= share one canonicalizer but get two hashes, while two relaxed signatures without l=
// share one hash.
VDKIMVerifier::BodyHash* VDKIMVerifier::bodyHashFor(const Signature& signature) {
  auto stream = std::find_if(bodyStreams_.begin(), bodyStreams_.end(),
                             [&](const auto& s) { return s->mode == signature.bodyMode; });
  if (stream == bodyStreams_.end()) {
    auto made = std::make_unique<BodyStream>();
    made->mode = signature.bodyMode;
    // The raw pointer stays valid after `made` is moved into bodyStreams_, because moving the
    // unique_ptr leaves the stream object in place.
    BodyStream* owner = made.get();
    made->canonicalizer = std::make_unique<VDKIMBodyCanonicalizer>(
        signature.bodyMode, [owner](std::string_view bytes) {
          owner->size += bytes.size();
          for (const auto& hash : owner->hashes) {
            std::string_view part = bytes;
            if (hash->length) {
              // Each capped hash takes only what is left of its l=. With l=41, 30 bytes hashed and
              // a 20-byte chunk, it takes 11; after that the room is 0 and nothing more is hashed.
              const std::uint64_t room = *hash->length - hash->hashed;
              part = part.substr(
                  0, static_cast<std::size_t>(std::min<std::uint64_t>(room, part.size())));
            }
            hash->digest.update(part);
            hash->hashed += part.size();
          }
        });
    bodyStreams_.push_back(std::move(made));
    // The iterator is re-derived because push_back may have invalidated `stream`.
    stream = bodyStreams_.end() - 1;
  }
  std::vector<std::unique_ptr<BodyHash>>& hashes = (*stream)->hashes;
  auto hash = std::find_if(hashes.begin(), hashes.end(),
                           [&](const auto& h) { return h->length == signature.length; });
  if (hash != hashes.end()) {
    return hash->get();
  }
  hashes.push_back(std::make_unique<BodyHash>());
  hashes.back()->length = signature.length;
  return hashes.back().get();
}

std::size_t VDKIMVerifier::bodyHashCount() const {
  std::size_t count = 0;
  for (const auto& stream : bodyStreams_) {
    count += stream->hashes.size();
  }
  return count;
}

void VDKIMVerifier::addBody(std::string_view bytes) {
  // The digests are already finished, so later bytes could not be hashed.
  if (finished_) {
    return;
  }
  for (const auto& stream : bodyStreams_) {
    stream->canonicalizer->add(bytes);
  }
}

std::vector<VDKIMSignatureResult> VDKIMVerifier::finish(const VDKIMTXTLookup& lookup) {
  // The hashes are closed only on the first call. Later calls find every signature decided, so
  // they ask no questions and return the same reports.
  if (!finished_) {
    finished_ = true;
    for (const auto& stream : bodyStreams_) {
      stream->canonicalizer->finish();
      for (const auto& hash : stream->hashes) {
        hash->value = hash->digest.finish();
      }
    }
  }
  // Two signatures with one selector ask once.
  std::map<std::string, VResult<std::vector<std::string>>> answers;
  std::vector<VDKIMSignatureResult> results;
  for (const auto& signature : signatures_) {
    if (!signature->decided) {
      // The name is lowercased so that case variants of a selector or domain share one answer. A
      // failed answer is cached and shared too.
      const std::string name =
          DKIMLowered(signature->report.selector + "._domainkey." + signature->report.domain);
      auto answer = answers.find(name);
      if (answer == answers.end()) {
        answer = answers.emplace(name, lookup(name)).first;
      }
      verify(*signature, answer->second);
      signature->decided = true;
    }
    results.push_back(signature->report);
  }
  return results;
}

void VDKIMVerifier::verify(Signature& signature,
                           const VResult<std::vector<std::string>>& keyAnswer) const {
  // The checks run in a fixed order and the first one that fails decides: key, identity, body
  // length, body hash, header signature, expiry. Expiry comes last, so an expired signature that
  // does not verify reports fail, not policy.
  VDKIMSignatureResult& report = signature.report;
  const VDKIMKeyOutcome key = EvaluateDKIMKey(keyAnswer, signature);
  if (!key.key) {
    Decide(report, key.result, key.reason);
    return;
  }
  // The domain is taken after the last '@'. With no '@', rfind gives npos and npos + 1 wraps to 0,
  // so the whole identity is compared.
  if (key.strictIdentity && DKIMLowered(report.identity.substr(report.identity.rfind('@') + 1)) !=
                                DKIMLowered(report.domain)) {
    Decide(report, VDKIMResult::kPermError, "i= must be d= for this key");
    return;
  }
  const BodyHash& body = *signature.body;
  // The body hash took fewer canonical bytes than l= names, so the signed length was never
  // reached.
  if (body.length && body.hashed < *body.length) {
    Decide(report, VDKIMResult::kFail, "body shorter than l=");
    return;
  }
  if (body.value != signature.bodyHash) {
    Decide(report, VDKIMResult::kFail, "body hash did not verify");
    return;
  }
  VSHA256 headerDigest;
  const std::vector<VHeaderField> fields = SplitHeaderFields(headerBlock_);
  // One "from" more than h= names: a From field added above the signed one is then hashed
  // too and breaks the signature, so a reader never sees an unsigned From as the sender
  // (RFC 6376 8.15). With no extra From field it selects nothing.
  std::vector<std::string> names = signature.headers;
  names.emplace_back("from");
  for (const std::string_view field : SelectHeaderFields(fields, names)) {
    headerDigest.update(CanonicalHeaderField(field, signature.headerMode));
  }
  std::string own =
      CanonicalHeaderField(WithoutSignatureValue(signature.fieldText), signature.headerMode);
  own.resize(own.size() - 2);  // signed without its final line end
  headerDigest.update(own);
  if (!key.key->verifyDigest(headerDigest.finish(), signature.signature)) {
    Decide(report, VDKIMResult::kFail, "signature did not verify");
    return;
  }
  // kClockSkew gives a grace period: the signature counts as expired only once expiry plus the
  // skew is before now_.
  if (signature.expiry && *signature.expiry + kClockSkew < now_) {
    Decide(report, VDKIMResult::kPolicy, "signature expired");
    return;
  }
  Decide(report, VDKIMResult::kPass, "signature verified");
}

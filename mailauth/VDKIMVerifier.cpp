/*
 * Checks a message's DKIM signatures as it streams by. setHeader reads up to kMaxSignatures
 * DKIM-Signature fields and ties each undecided one to a running body hash, shared by signatures
 * with the same body canonicalization and "l=". It then hashes each signature's header fields
 * through one index of the block. addBody feeds every body stream, whose callback updates every
 * hash in that stream. finish closes the hashes once, looks up each distinct key name once, and
 * decides the signatures in header order under a time budget; setHeader must come before addBody,
 * and body given after finish is ignored.
 */
#include "mailauth/VDKIMVerifier.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "mailauth/VDKIMHeaderIndex.h"
#include "mailauth/VDKIMVerifier_private.h"

namespace {

// Only A–Z are lowered before comparing with the lowercase constant, so "DKIM-Signature" and
// "dkim-signature" both match; a different length fails before any byte is compared.
bool IsDKIMSignature(std::string_view name) {
  constexpr std::string_view kName = "dkim-signature";
  return name.size() == kName.size() &&
         std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

// Records the outcome only; marking the signature decided is left to the caller.
void Decide(VDKIMSignatureResult& report, VDKIMResult result, std::string reason) {
  report.result = result;
  report.reason = std::move(reason);
}

// The fields RFC 5322 3.6 allows once only. A signature naming one of them in "h=" vouches for
// the instances it names; a message with more has had one added, which a reader may see
// instead of the signed one.
constexpr std::string_view kOnceOnlyFields[] = {"From",       "Sender",      "Reply-To",  "To",
                                                "Cc",         "Bcc",         "Subject",   "Date",
                                                "Message-ID", "In-Reply-To", "References"};

// The steady clock's epoch is unspecified, so only differences of these values, as the time budget
// takes them, mean anything.
std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// kPermError shares the final return, so a value outside the listed cases also reads "permerror".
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

// An empty clock is replaced by the steady clock, so clock_ is always callable in finish.
VDKIMVerifier::VDKIMVerifier(std::int64_t now, Clock clock)
    : now_(now), clock_(clock ? std::move(clock) : Clock(&SteadyMilliseconds)) {}

VDKIMVerifier::~VDKIMVerifier() = default;

void VDKIMVerifier::setHeader(std::string_view headerBlock) {
  if (!headerBlock_.empty() || !signatures_.empty()) {
    return;  // given once; the signatures point into it
  }
  headerBlock_ = headerBlock;
  const std::vector<VHeaderField> fields = SplitHeaderFields(headerBlock_);
  for (const VHeaderField& field : fields) {
    if (!IsDKIMSignature(field.name)) {
      continue;
    }
    // With seven DKIM-Signature fields, the first five are read and the rest are never reported.
    if (signatures_.size() == kMaxSignatures) {
      break;
    }
    auto signature = std::make_unique<Signature>();
    ReadDKIMSignature(field.text, now_, *signature);
    // A signature already decided while being read (for instance a permerror) gets no body hash
    // and takes no part in header hashing.
    if (!signature->decided) {
      signature->body = bodyHashFor(*signature);
    }
    signatures_.push_back(std::move(signature));
  }
  // Run after every signature is read, so one index can serve all their "h=" lists.
  hashHeader(fields);
}

void VDKIMVerifier::hashHeader(const std::vector<VHeaderField>& fields) {
  std::vector<std::string> wanted;
  for (const auto& signature : signatures_) {
    if (!signature->decided) {
      wanted.insert(wanted.end(), signature->headers.begin(), signature->headers.end());
    }
  }
  if (wanted.empty()) {
    return;  // no signature to check
  }
  // The once-only names are indexed too, so their occurrences can be counted below.
  wanted.insert(wanted.end(), std::begin(kOnceOnlyFields), std::end(kOnceOnlyFields));
  // One index for every signature: the block is read once, however many "h=" lists name it.
  VDKIMHeaderIndex index(fields, wanted);
  for (const auto& signature : signatures_) {
    if (signature->decided) {
      continue;
    }
    // Only names that "h=" lists are checked: if "h=" names From once and the message has two From
    // fields, 2 > 1 records "From", which verify turns into a fail. Only the first such name is
    // kept.
    for (const std::string_view name : kOnceOnlyFields) {
      const auto named =
          std::count(signature->headers.begin(), signature->headers.end(), DKIMLowered(name));
      if (named > 0 && index.count(name) > static_cast<std::size_t>(named)) {
        signature->addedField = name;
        break;
      }
    }
    VSHA256 digest;
    // Fields come in "h=" order and are canonicalized in the signature's own header mode.
    for (const std::string_view field : index.select(signature->headers)) {
      digest.update(CanonicalHeaderField(field, signature->headerMode));
    }
    // The signature field itself, with its "b=" value emptied, is hashed last.
    std::string own =
        CanonicalHeaderField(WithoutSignatureValue(signature->fieldText), signature->headerMode);
    own.resize(own.size() - 2);  // signed without its final line end
    digest.update(own);
    signature->headerDigest = digest.finish();
  }
  headerWork_ = index.work();
}

std::vector<VDKIMSignatureResult> VDKIMVerifier::pendingResults() const {
  std::vector<VDKIMSignatureResult> reports;
  reports.reserve(signatures_.size());
  for (const auto& signature : signatures_) {
    reports.push_back(signature->report);
  }
  return reports;
}

// Finds or makes the stream for the signature's body mode, then the hash in it for its "l="; equal
// pairs return the same BodyHash.
VDKIMVerifier::BodyHash* VDKIMVerifier::bodyHashFor(const Signature& signature) {
  auto stream = std::find_if(bodyStreams_.begin(), bodyStreams_.end(),
                             [&](const auto& s) { return s->mode == signature.bodyMode; });
  if (stream == bodyStreams_.end()) {
    auto made = std::make_unique<BodyStream>();
    made->mode = signature.bodyMode;
    BodyStream* owner = made.get();
    // The callback holds a raw pointer to its stream; the stream lives in a unique_ptr, so its
    // address survives growth of bodyStreams_.
    made->canonicalizer = std::make_unique<VDKIMBodyCanonicalizer>(
        signature.bodyMode, [owner](std::string_view bytes) {
          // With l=10, 8 bytes already hashed and a 5-byte piece, room is 2: hashed reaches 10
          // while offered grows by all 5, which verify later reads as "body longer than l=".
          owner->size += bytes.size();
          for (const auto& hash : owner->hashes) {
            std::string_view part = bytes;
            if (hash->length) {
              const std::uint64_t room = *hash->length - hash->hashed;
              part = part.substr(
                  0, static_cast<std::size_t>(std::min<std::uint64_t>(room, part.size())));
            }
            hash->digest.update(part);
            hash->hashed += part.size();
            hash->offered += bytes.size();
          }
        });
    bodyStreams_.push_back(std::move(made));
    // The stream just pushed is the last one.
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

// Every stream gets the same bytes, each canonicalizing them in its own mode.
void VDKIMVerifier::addBody(std::string_view bytes) {
  if (finished_) {
    return;
  }
  for (const auto& stream : bodyStreams_) {
    stream->canonicalizer->add(bytes);
  }
}

std::vector<VDKIMSignatureResult> VDKIMVerifier::finish(const VDKIMTXTLookup& lookup) {
  // Hashes close once; a later call skips straight to the loop, where decided signatures just
  // repeat their reports without new lookups.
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
  const std::int64_t started = clock_();
  for (const auto& signature : signatures_) {
    // The budget is checked before each undecided signature, not during a lookup; once passed,
    // every remaining one gets temperror, even if its key answer is already cached.
    if (!signature->decided && clock_() - started > kTimeBudgetMilliseconds) {
      // Slow key lookups must not hold the SMTP reply without end; never a pass untried.
      Decide(signature->report, VDKIMResult::kTempError, "verification time budget used up");
      signature->decided = true;
    }
    if (!signature->decided) {
      // s=rsa, d=example.org gives "rsa._domainkey.example.org", lowered so names differing in
      // case share one lookup.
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

// Checks run from key to identity, added fields, body length, body hash, signature, then expiry
// and excess body; policy results come only after the signature itself verified.
void VDKIMVerifier::verify(Signature& signature,
                           const VResult<std::vector<std::string>>& keyAnswer) const {
  VDKIMSignatureResult& report = signature.report;
  const VDKIMKeyOutcome key = EvaluateDKIMKey(keyAnswer, signature);
  if (!key.key) {
    Decide(report, key.result, key.reason);
    return;
  }
  // With no '@', rfind gives npos and npos + 1 is 0, so the whole identity is compared with "d=".
  if (key.strictIdentity && DKIMLowered(report.identity.substr(report.identity.rfind('@') + 1)) !=
                                DKIMLowered(report.domain)) {
    Decide(report, VDKIMResult::kPermError, "i= must be d= for this key");
    return;
  }
  if (!signature.addedField.empty()) {
    Decide(report, VDKIMResult::kFail, "more " + signature.addedField + " fields than signed");
    return;
  }
  const BodyHash& body = *signature.body;
  // After finish, hashed below l= means the canonical body ended before the signed length.
  if (body.length && body.hashed < *body.length) {
    Decide(report, VDKIMResult::kFail, "body shorter than l=");
    return;
  }
  if (body.value != signature.bodyHash) {
    Decide(report, VDKIMResult::kFail, "body hash did not verify");
    return;
  }
  if (!key.key->verifyDigest(signature.headerDigest, signature.signature)) {
    Decide(report, VDKIMResult::kFail, "signature did not verify");
    return;
  }
  // With x=1000 and kClockSkew 300, now 1300 still passes and 1301 is expired.
  if (signature.expiry && *signature.expiry + kClockSkew < now_) {
    Decide(report, VDKIMResult::kPolicy, "signature expired");
    return;
  }
  if (body.length && body.offered > *body.length) {
    // Whatever follows the signed part could say anything: not a pass, and no DMARC alignment.
    Decide(report, VDKIMResult::kPolicy, "body longer than l=");
    return;
  }
  Decide(report, VDKIMResult::kPass, "signature verified");
}

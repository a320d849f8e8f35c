/*
 * Checks one DKIM-Signature field against a whole message and its key record in a single call. It
 * reads the field's tags, needs a=, h=, bh= and b=, picks the canonicalization, and builds the key
 * from p= and k=, which must match a=. It then hashes the canonical body, cut to l=, and compares
 * it with bh=. Finally it hashes the fields h= selects plus the signature field with its b= value
 * removed, and checks b= against that digest. No DNS lookup, expiry check or extra From is
 * involved here.
 */
#include "net/VDKIMVerify.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "net/VDKIMCanon.h"
#include "net/VDKIMKey.h"
#include "net/VDigest.h"

namespace {

// Where the body begins: after the first empty line (CR LF CR LF, or LF LF); the end when
// there is none.
std::size_t BodyStart(std::string_view message) {
  // The earlier blank line wins. In "a\r\n\r\nb" no LF LF occurs, so the body starts at 5; with no
  // blank line at all, the body is empty.
  const std::size_t crlf = message.find("\r\n\r\n");
  const std::size_t lf = message.find("\n\n");
  if (crlf != std::string_view::npos && crlf < lf) {
    return crlf + 4;
  }
  return lf != std::string_view::npos ? lf + 2 : message.size();
}

// A ':' is appended so the last name is flushed. Whitespace is dropped and empty entries are
// skipped, so "from : to :\r\n subject" gives {from, to, subject}, with case kept.
std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  for (const char c : std::string(list) + ":") {
    if (c == ':') {
      if (!name.empty()) {
        names.push_back(name);
      }
      name.clear();
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      name.push_back(c);
    }
  }
  return names;
}

}  // namespace

VStatus VerifyDKIMSignature(std::string_view message, std::string_view signatureField,
                            std::string_view keyRecord) {
  // Only the text after the first colon is read; the field's name is not checked.
  const std::size_t colon = signatureField.find(':');
  if (colon == std::string_view::npos) {
    return VStatus::Error("not a header field");
  }
  const std::optional<VDKIMTagList> tags = ParseDKIMTagList(signatureField.substr(colon + 1));
  if (!tags) {
    return VStatus::Error("the signature's tag-list does not parse");
  }
  const std::string* algorithm = FindDKIMTag(*tags, "a");
  const std::string* headerList = FindDKIMTag(*tags, "h");
  const std::string* bodyHash = FindDKIMTag(*tags, "bh");
  const std::string* signature = FindDKIMTag(*tags, "b");
  if (algorithm == nullptr || headerList == nullptr || bodyHash == nullptr ||
      signature == nullptr) {
    return VStatus::Error("a required tag is missing");
  }
  const std::string* canon = FindDKIMTag(*tags, "c");
  // With no c= tag both modes are simple. "relaxed" without a slash means relaxed header and
  // simple body.
  const std::string canonText = canon != nullptr ? *canon : "simple/simple";
  const std::size_t slash = canonText.find('/');
  const std::optional<VDKIMCanonMode> headerMode =
      DKIMCanonModeNamed(std::string_view(canonText).substr(0, slash));
  const std::optional<VDKIMCanonMode> bodyMode =
      slash == std::string::npos
          ? VDKIMCanonMode::kSimple
          : DKIMCanonModeNamed(std::string_view(canonText).substr(slash + 1));
  if (!headerMode || !bodyMode) {
    return VStatus::Error("unknown canonicalization");
  }

  const std::optional<VDKIMTagList> record = ParseDKIMTagList(keyRecord);
  const std::string* publicKey = record ? FindDKIMTag(*record, "p") : nullptr;
  // An empty p= (a revoked key) is refused here, as is a record that does not parse.
  if (publicKey == nullptr || publicKey->empty()) {
    return VStatus::Error("the key record has no key");
  }
  const std::string* keyType = FindDKIMTag(*record, "k");
  VResult<std::shared_ptr<const VDKIMKey>> key =
      VDKIMKey::FromPublicRecord(keyType != nullptr ? *keyType : "rsa", *publicKey);
  if (!key.ok()) {
    return key.status();
  }
  // a= must equal the key's algorithm name exactly.
  if (key.value()->signatureAlgorithm() != *algorithm) {
    return VStatus::Error("the algorithm does not match the key");
  }

  // The body, cut to "l=" bytes of canonical text when the signature says so.
  const std::size_t bodyStart = BodyStart(message);
  const std::string* lengthTag = FindDKIMTag(*tags, "l");
  // UINT64_MAX means no limit. Capping l= at 18 digits keeps std::stoull below 10^18, inside the
  // 64-bit range.
  std::uint64_t budget = UINT64_MAX;
  if (lengthTag != nullptr) {
    if (lengthTag->empty() || lengthTag->size() > 18 ||
        !std::all_of(lengthTag->begin(), lengthTag->end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return VStatus::Error("the body length is not a number");
    }
    budget = std::stoull(*lengthTag);
  }
  VSHA256 bodyDigest;
  VDKIMBodyCanonicalizer body(*bodyMode, [&](std::string_view bytes) {
    // Takes at most what is left of the budget; once it reaches 0, later canonical bytes are
    // dropped.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(budget, bytes.size()));
    bodyDigest.update(bytes.substr(0, take));
    budget -= take;
  });
  body.add(message.substr(bodyStart));
  body.finish();
  const std::optional<std::string> expected = Base64Decode(*bodyHash);
  // A bh= that is not base64 is reported the same way as a hash that differs.
  if (!expected || *expected != bodyDigest.finish()) {
    return VStatus::Error("body hash did not verify");
  }

  std::string headerData;
  const std::vector<VHeaderField> fields = SplitHeaderFields(message.substr(0, bodyStart));
  // Only the header part of the message is searched for the fields h= names.
  for (const std::string_view field : SelectHeaderFields(fields, SplitNames(*headerList))) {
    headerData += CanonicalHeaderField(field, *headerMode);
  }
  std::string own = CanonicalHeaderField(WithoutSignatureValue(signatureField), *headerMode);
  own.resize(own.size() - 2);  // signed without its final line end
  headerData += own;
  const std::optional<std::string> signatureBytes = Base64Decode(*signature);
  if (!signatureBytes) {
    return VStatus::Error("the signature is not base64");
  }
  if (!key.value()->verifyDigest(VSHA256::Of(headerData), *signatureBytes)) {
    return VStatus::Error("signature did not verify");
  }
  return VStatus::OK();
}

/*
 * Makes one DKIM-Signature field per key for a message whose body arrives in pieces. The
 * constructor fixes everything known in advance: the "h=" list, the time and a placeholder of the
 * final length. addBody() streams the body through the relaxed canonicalizer into SHA-256.
 * finish() is called once, after the last body piece. It hashes the selected header fields
 * together with each key's own field and signs them. It then checks that the result is exactly as
 * long as the placeholder.
 */
#include "mailauth/VDKIMSigner.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "crypto/VDigest.h"

namespace {

constexpr char tSignatureFieldName[] = "DKIM-Signature";

std::string Lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The "h=" names for this header block: each listed name, and each List-* name present, once
// more than it occurs (zero included), so that no field of those names can be added after
// signing (RFC 6376 8.15). Never more than kDKIMHeaderNamesMax: a header with so many of these
// fields is broken anyway, and the names listed first matter most.
std::vector<std::string> NamesToSign(const std::vector<VHeaderField>& fields) {
  const std::vector<std::string>& listed = VDKIMSigner::SignedHeaderNames();
  std::map<std::string, std::size_t> occurs;
  std::vector<std::string> lists;  // List-* names, in the order they first occur
  for (const VHeaderField& field : fields) {
    std::string name = Lowered(field.name);
    const bool isList = name.starts_with("list-");
    if (!isList && std::find(listed.begin(), listed.end(), name) == listed.end()) {
      continue;
    }
    // Counts every occurrence, but records a List-* name only the first time it is seen. A listed
    // name needs no such record, since its order comes from SignedHeaderNames().
    if (occurs[name]++ == 0 && isList) {
      lists.push_back(std::move(name));
    }
  }
  std::vector<std::string> names;
  // The listed names come first, so when the cap is reached it is the List-* names that are
  // dropped.
  const std::vector<std::string>* const groups[] = {&listed, &lists};
  for (const std::vector<std::string>* group : groups) {
    for (const std::string& name : *group) {
      const auto found = occurs.find(name);
      // A name found twice is pushed three times; an absent name is pushed once.
      const std::size_t times = (found == occurs.end() ? 0 : found->second) + 1;
      for (std::size_t i = 0; i < times && names.size() < kDKIMHeaderNamesMax; ++i) {
        names.push_back(name);
      }
    }
  }
  return names;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    // Joins with ':' and no spaces: from and to give "from:to".
    out += out.empty() ? "" : ":";
    out += name;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& VDKIMSigner::SignedHeaderNames() {
  static const std::vector<std::string> names = {
      "from",       "to",           "cc",           "subject",
      "date",       "message-id",   "reply-to",     "in-reply-to",
      "references", "mime-version", "content-type", "content-transfer-encoding"};
  return names;
}

VDKIMSigner::VDKIMSigner(std::vector<VDKIMSigningKey> keys, std::string headerBlock,
                         std::int64_t signingTime)
    : keys_(std::move(keys)),
      headerBlock_(std::move(headerBlock)),
      signingTime_(signingTime),
      bodyHash_(std::make_unique<VSHA256>()) {
  signedNames_ = NamesToSign(SplitHeaderFields(headerBlock_));
  headerList_ = JoinNames(signedNames_);
  body_ = std::make_unique<VDKIMBodyCanonicalizer>(
      VDKIMCanonMode::kRelaxed, [this](std::string_view bytes) { bodyHash_->update(bytes); });
  // Base64 of 32 zero bytes is exactly as long as base64 of any SHA-256 digest. Zeros of
  // signatureSize() bytes likewise match any real signature. The placeholder thus has the final
  // length.
  const std::string zeroHash = Base64Encode(std::string(VSHA256::kDigestSize, '\0'));
  for (const VDKIMSigningKey& key : keys_) {
    placeholder_ +=
        formatField(key, zeroHash, Base64Encode(std::string(key.key->signatureSize(), '\0')));
  }
}

VDKIMSigner::~VDKIMSigner() = default;

std::string VDKIMSigner::formatField(const VDKIMSigningKey& key, std::string_view bodyHash,
                                     std::string_view signature) const {
  // The placeholder and both forms built in finish() use this same tag order and the same values
  // apart from "bh" and "b". That is what keeps their lengths equal.
  const VDKIMTagList tags = {{"v", "1"},
                             {"a", std::string(key.key->signatureAlgorithm())},
                             {"c", "relaxed/relaxed"},
                             {"d", key.domain},
                             {"s", key.selector},
                             {"t", std::to_string(signingTime_)},
                             {"h", headerList_},
                             {"bh", std::string(bodyHash)},
                             {"b", std::string(signature)}};
  return FormatDKIMHeaderField(tSignatureFieldName, tags);
}

void VDKIMSigner::addBody(std::string_view bytes) {
  body_->add(bytes);
}

VResult<std::string> VDKIMSigner::finish() {
  if (finished_) {
    return VStatus::Error("the signatures were made already");
  }
  // Set before any work, so a second call fails even if the first one returned an error.
  finished_ = true;
  // Lets the canonicalizer pass on what it still holds before the hash is read.
  body_->finish();
  const std::string bodyHash = Base64Encode(bodyHash_->finish());
  std::string headerData;
  const std::vector<VHeaderField> fields = SplitHeaderFields(headerBlock_);
  // Fields are picked in "h=" order, each name taking its last unused instance. Their relaxed
  // forms are concatenated.
  for (const std::string_view field : SelectHeaderFields(fields, signedNames_)) {
    headerData += CanonicalHeaderField(field, VDKIMCanonMode::kRelaxed);
  }
  std::string signedFields;
  for (const VDKIMSigningKey& key : keys_) {
    // The field is signed with its "b=" empty and without its final line end.
    const std::string unsignedField =
        formatField(key, bodyHash, Base64Encode(std::string(key.key->signatureSize(), '\0')));
    std::string own =
        CanonicalHeaderField(WithoutSignatureValue(unsignedField), VDKIMCanonMode::kRelaxed);
    // Drops the final CRLF of the signature field's relaxed form: the field is hashed without its
    // line end.
    own.resize(own.size() - 2);
    const VResult<std::string> signature = key.key->signDigest(VSHA256::Of(headerData + own));
    if (!signature.ok()) {
      return signature.status();
    }
    signedFields += formatField(key, bodyHash, Base64Encode(signature.value()));
  }
  // The caller writes the result over the placeholder, so a different length would shift the
  // message that follows.
  if (signedFields.size() != placeholder_.size()) {
    return VStatus::Error("the signature fields changed their length");
  }
  return signedFields;
}

// VDKIMVerifier (Tags): reading one DKIM-Signature field (RFC 6376 3.5) into what the checks
// need, and refusing a field that cannot be checked with permerror and the reason.

#include <algorithm>
#include <string>

#include "mailauth/VDKIMVerifier_private.h"

namespace {

constexpr std::size_t kHeaderBShown = 8;       // RFC 6008: enough to tell signatures apart
constexpr std::size_t kDecimalDigitsMax = 18;  // fits std::int64_t

// The folding whitespace that tag values may carry; DKIMColonList drops the same characters.
bool IsFoldingBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Used on b= so that the shown prefix counts base64 characters only, not the blanks of a folded
// line.
std::string WithoutBlanks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (!IsFoldingBlank(c)) {
      out.push_back(c);
    }
  }
  return out;
}

// Only 1 to 18 ASCII digits pass, so std::stoull cannot throw and the value fits std::int64_t. A
// sign, as in "-5", or any other character is refused.
std::optional<std::uint64_t> Decimal(std::string_view text) {
  if (text.empty() || text.size() > kDecimalDigitsMax ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(std::string(text));
}

// A domain name as a signature may give it: no blanks and none of the specials of RFC 5322.
bool PlausibleDomain(std::string_view name) {
  return !name.empty() && name.front() != '.' &&
         name.find_first_of(" \t\r\n()<>[]:;@\\,\"") == std::string_view::npos;
}

// Whether `domain` is `parent` or below it, ignoring case.
bool WithinDomain(std::string_view domain, std::string_view parent) {
  // Both sides are lowered first. "mail.example.org" is within "example.org" because the character
  // before the common end is a dot. "badexample.org" also ends with it, but has 'd' there, so it
  // is not within.
  const std::string child = DKIMLowered(domain);
  const std::string base = DKIMLowered(parent);
  return child == base || (child.size() > base.size() && child.ends_with(base) &&
                           child[child.size() - base.size() - 1] == '.');
}

// The checks of the tags, in the order RFC 6376 6.1.1 gives them; the reason of the first that
// fails, or nothing.
std::optional<std::string> CheckTags(const VDKIMTagList& tags, std::int64_t now,
                                     VDKIMVerifier::Signature& out) {
  // Every required tag is looked for before any value is judged, and the first one missing is
  // named, e.g. "missing bh= tag".
  for (const char* required : {"v", "a", "b", "bh", "d", "h", "s"}) {
    if (FindDKIMTag(tags, required) == nullptr) {
      return std::string("missing ") + required + "= tag";
    }
  }
  if (*FindDKIMTag(tags, "v") != "1") {
    return "unsupported version";
  }
  const std::string& algorithm = *FindDKIMTag(tags, "a");
  if (algorithm == "rsa-sha256") {
    out.algorithm = VDKIMAlgorithm::kRSA;
  } else if (algorithm == "ed25519-sha256") {
    out.algorithm = VDKIMAlgorithm::kEd25519;
  } else {
    return "unsupported algorithm";
  }
  const std::string* canon = FindDKIMTag(tags, "c");
  // Without c= both modes are simple. A value without a slash sets only the header mode, so
  // "relaxed" means relaxed/simple; with no slash, substr(0, npos) is the whole value.
  const std::string_view canonText =
      canon != nullptr ? std::string_view(*canon) : std::string_view("simple/simple");
  const std::size_t slash = canonText.find('/');
  const auto headerMode = DKIMCanonModeNamed(canonText.substr(0, slash));
  const auto bodyMode = slash == std::string_view::npos
                            ? std::optional<VDKIMCanonMode>(VDKIMCanonMode::kSimple)
                            : DKIMCanonModeNamed(canonText.substr(slash + 1));
  if (!headerMode || !bodyMode) {
    return "unsupported canonicalization";
  }
  out.headerMode = *headerMode;
  out.bodyMode = *bodyMode;
  // q= is optional; when given, dns/txt must be one of its methods.
  if (const std::string* query = FindDKIMTag(tags, "q")) {
    const std::vector<std::string> methods = DKIMColonList(*query);
    if (std::find(methods.begin(), methods.end(), "dns/txt") == methods.end()) {
      return "unsupported query method";
    }
  }
  // The domain, selector and identity are read from out.report, which ReadDKIMSignature fills
  // before calling this.
  if (!PlausibleDomain(out.report.domain)) {
    return "malformed d= tag";
  }
  const std::string& selector = out.report.selector;
  if (selector.empty() || !std::all_of(selector.begin(), selector.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
      })) {
    return "malformed s= tag";
  }
  // The part after the last '@' must be d= or below it. The default "@" plus d= passes, and an i=
  // without '@' is refused.
  const std::size_t at = out.report.identity.rfind('@');
  if (at == std::string::npos ||
      !WithinDomain(std::string_view(out.report.identity).substr(at + 1), out.report.domain)) {
    return "i= is not within d=";
  }
  // Empty names, as in "from::to", are refused. The count limit is checked before lowering, and
  // From is looked for only after it, so "FROM" counts.
  out.headers = DKIMColonList(*FindDKIMTag(tags, "h"));
  if (std::any_of(out.headers.begin(), out.headers.end(),
                  [](const std::string& name) { return name.empty(); })) {
    return "malformed h= tag";
  }
  if (out.headers.size() > kDKIMHeaderNamesMax) {
    return "h= names more than " + std::to_string(kDKIMHeaderNamesMax) + " fields";
  }
  for (std::string& name : out.headers) {
    name = DKIMLowered(name);  // header field names compare without case
  }
  if (std::find(out.headers.begin(), out.headers.end(), "from") == out.headers.end()) {
    return "From is not signed";
  }
  // Both values are decoded before either is judged, and a failure of either gives the same
  // reason.
  const std::optional<std::string> bodyHash = Base64Decode(*FindDKIMTag(tags, "bh"));
  const std::optional<std::string> signature = Base64Decode(*FindDKIMTag(tags, "b"));
  if (!bodyHash || !signature) {
    return "b= or bh= is not base64";
  }
  out.bodyHash = *bodyHash;
  out.signature = *signature;
  if (const std::string* length = FindDKIMTag(tags, "l")) {
    out.length = Decimal(*length);
    if (!out.length) {
      return "malformed l= tag";
    }
  }
  std::optional<std::uint64_t> timestamp;
  if (const std::string* signedAt = FindDKIMTag(tags, "t")) {
    timestamp = Decimal(*signedAt);
    if (!timestamp) {
      return "malformed t= tag";
    }
    // The digit limit of Decimal keeps this cast exact. A t= up to kClockSkew seconds ahead of now
    // is allowed.
    if (static_cast<std::int64_t>(*timestamp) > now + VDKIMVerifier::kClockSkew) {
      return "signed in the future";
    }
  }
  if (const std::string* expiry = FindDKIMTag(tags, "x")) {
    const std::optional<std::uint64_t> value = Decimal(*expiry);
    if (!value) {
      return "malformed x= tag";
    }
    // An x= equal to t= is allowed. Here x= is only stored, not compared with now.
    if (timestamp && *value < *timestamp) {
      return "x= is before t=";
    }
    out.expiry = static_cast<std::int64_t>(*value);
  }
  return std::nullopt;
}

}  // namespace

// Starts with one empty element, so "" gives {""} and "a:" gives {"a", ""}. Blanks anywhere are
// dropped, e.g. "from : to :\r\n subject" gives {"from", "to", "subject"}.
std::vector<std::string> DKIMColonList(std::string_view list) {
  std::vector<std::string> items(1);
  for (const char c : list) {
    if (c == ':') {
      items.emplace_back();
    } else if (!IsFoldingBlank(c)) {
      items.back().push_back(c);
    }
  }
  return items;
}

std::string DKIMLowered(std::string_view text) {
  std::string out(text);
  // Only A to Z move, by 32; every other byte, those above 127 included, stays as it is, whatever
  // the locale.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

void ReadDKIMSignature(std::string_view fieldText, std::int64_t now,
                       VDKIMVerifier::Signature& out) {
  // Set first, even for a field refused below. It views the caller's text, which must outlive
  // `out`.
  out.fieldText = fieldText;
  // A field over the limit is refused before any parsing, with every report value empty.
  if (fieldText.size() > VDKIMVerifier::kMaxSignatureField) {
    out.report = {VDKIMResult::kPermError, "signature field too long", {}, {}, {}, {}, {}};
    out.decided = true;
    return;
  }
  // The tag list begins after the first colon, which ends the field name; a field with no colon
  // does not parse.
  const std::size_t colon = fieldText.find(':');
  const std::optional<VDKIMTagList> tags = colon == std::string_view::npos
                                               ? std::nullopt
                                               : ParseDKIMTagList(fieldText.substr(colon + 1));
  if (!tags) {
    out.report = {VDKIMResult::kPermError, "signature does not parse", {}, {}, {}, {}, {}};
    out.decided = true;
    return;
  }
  auto value = [&](const char* name) {
    const std::string* found = FindDKIMTag(*tags, name);
    return found != nullptr ? *found : std::string();
  };
  // The report takes d=, s= and a= before the checks, so a refused signature still shows them; an
  // absent tag gives an empty string.
  out.report.domain = value("d");
  out.report.selector = value("s");
  out.report.algorithm = value("a");
  // Without i= the identity is "@" followed by d=, a default that CheckTags then finds within d=.
  out.report.identity = FindDKIMTag(*tags, "i") != nullptr ? value("i") : "@" + out.report.domain;
  out.report.headerB = WithoutBlanks(value("b")).substr(0, kHeaderBShown);
  // Only a failed check touches result and decided; a usable field leaves both as the caller set
  // them.
  if (std::optional<std::string> problem = CheckTags(*tags, now, out)) {
    out.report.result = VDKIMResult::kPermError;
    out.report.reason = std::move(*problem);
    out.decided = true;
  }
}

#include "mailauth/VDMARCRecord.h"

#include <optional>
#include <vector>

namespace {

struct VTag {
  std::string_view name;
  std::string_view value;
};

// TXT strings may carry folding white space from the zone file (RFC 6376 3.2 FWS).
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Tag names and the keywords of the grammar are case-insensitive (ABNF literals).
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

// tag-name = ALPHA *ALNUMPUNC
bool IsTagName(std::string_view name) {
  if (name.empty() || !IsAlpha(name.front())) {
    return false;
  }
  for (const char c : name) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '_') {
      return false;
    }
  }
  return true;
}

// tag-value: VALCHARs (printable ASCII but ";") with white space between them.
bool IsTagValue(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!IsSpace(c) && (byte < 0x21 || byte > 0x7E)) {
      return false;
    }
  }
  return true;
}

// The tag-list (RFC 6376 3.2, as RFC 7489 6.4 uses it). Empty elements between separators
// (";;", a final ";") are passed over: publishers write them and they say nothing.
VResult<std::vector<VTag>> SplitTags(std::string_view text) {
  std::vector<VTag> tags;
  while (true) {
    const std::size_t end = text.find(';');
    const std::string_view spec = Trim(text.substr(0, end));
    if (!spec.empty()) {
      const std::size_t equals = spec.find('=');
      if (equals == std::string_view::npos) {
        return VStatus::Error("a tag without \"=\"");
      }
      const VTag tag{Trim(spec.substr(0, equals)), Trim(spec.substr(equals + 1))};
      if (!IsTagName(tag.name)) {
        return VStatus::Error("a malformed tag name");
      }
      if (!IsTagValue(tag.value)) {
        return VStatus::Error("a tag value with a byte outside printable ASCII");
      }
      for (const VTag& earlier : tags) {
        if (SameWord(earlier.name, tag.name)) {
          return VStatus::Error("the tag \"" + std::string(tag.name) + "\" is given twice");
        }
      }
      tags.push_back(tag);
    }
    if (end == std::string_view::npos) {
      return tags;
    }
    text.remove_prefix(end + 1);
  }
}

std::optional<VDMARCPolicy> ReadPolicy(std::string_view value) {
  if (SameWord(value, "none")) {
    return VDMARCPolicy::kNone;
  }
  if (SameWord(value, "quarantine")) {
    return VDMARCPolicy::kQuarantine;
  }
  if (SameWord(value, "reject")) {
    return VDMARCPolicy::kReject;
  }
  return std::nullopt;
}

std::optional<VDMARCAlignment> ReadAlignment(std::string_view value) {
  if (SameWord(value, "r")) {
    return VDMARCAlignment::kRelaxed;
  }
  if (SameWord(value, "s")) {
    return VDMARCAlignment::kStrict;
  }
  return std::nullopt;
}

// dmarc-percent = 1*3DIGIT, at most 100.
std::optional<int> ReadPercent(std::string_view value) {
  if (value.empty() || value.size() > 3) {
    return std::nullopt;
  }
  int percent = 0;
  for (const char c : value) {
    if (!IsDigit(c)) {
      return std::nullopt;
    }
    percent = percent * 10 + (c - '0');
  }
  if (percent > 100) {
    return std::nullopt;
  }
  return percent;
}

// One dmarc-uri: a URI (RFC 3986: scheme ":" and more) with an optional "!size". Only the
// shape is checked: it decides whether a record with a broken "p" is still read (6.6.3).
bool IsReportURI(std::string_view uri) {
  uri = Trim(uri);
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(uri.front()) ||
      colon + 1 == uri.size()) {
    return false;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = uri[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  for (const char c : uri.substr(colon + 1)) {
    if (IsSpace(c)) {
      return false;
    }
  }
  return true;
}

bool HasReportURI(std::string_view list) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (IsReportURI(list.substr(0, comma))) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    list.remove_prefix(comma + 1);
  }
}

// Applies one tag after "v"; an error text when its value breaks the tag's syntax. "p" and
// "sp" only note what they read: the caller decides about a broken one (6.6.3).
std::optional<std::string> ApplyTag(const VTag& tag, VDMARCRecord& record, bool& policySeen,
                                    bool& policyBroken) {
  if (SameWord(tag.name, "p")) {
    const std::optional<VDMARCPolicy> policy = ReadPolicy(tag.value);
    policySeen = policy.has_value();
    policyBroken = policyBroken || !policy;
    record.policy = policy.value_or(VDMARCPolicy::kNone);
  } else if (SameWord(tag.name, "sp")) {
    const std::optional<VDMARCPolicy> policy = ReadPolicy(tag.value);
    policyBroken = policyBroken || !policy;
    record.subdomainPolicy = policy.value_or(VDMARCPolicy::kNone);
    record.hasSubdomainPolicy = policy.has_value();
  } else if (SameWord(tag.name, "pct")) {
    const std::optional<int> percent = ReadPercent(tag.value);
    if (!percent) {
      return "\"pct\" is not a number from 0 to 100";
    }
    record.percent = *percent;
  } else if (SameWord(tag.name, "adkim") || SameWord(tag.name, "aspf")) {
    const std::optional<VDMARCAlignment> alignment = ReadAlignment(tag.value);
    if (!alignment) {
      return "\"" + std::string(tag.name) + "\" is neither \"r\" nor \"s\"";
    }
    (SameWord(tag.name, "adkim") ? record.dkimAlignment : record.spfAlignment) = *alignment;
  } else if (SameWord(tag.name, "rua")) {
    record.aggregateReportURIs = std::string(tag.value);
  } else if (SameWord(tag.name, "ruf")) {
    record.failureReportURIs = std::string(tag.value);
  } else if (SameWord(tag.name, "v")) {
    return "\"v\" is not the first tag";
  }
  return std::nullopt;
}

}  // namespace

const char* DMARCPolicyName(VDMARCPolicy policy) {
  switch (policy) {
    case VDMARCPolicy::kNone:
      return "none";
    case VDMARCPolicy::kQuarantine:
      return "quarantine";
    case VDMARCPolicy::kReject:
      return "reject";
  }
  return "none";
}

bool VDMARCRecord::IsDMARCRecord(std::string_view text) {
  text = Trim(text);
  if (text.empty() || Lower(text.front()) != 'v') {
    return false;
  }
  text = Trim(text.substr(1));
  if (text.empty() || text.front() != '=') {
    return false;
  }
  text = Trim(text.substr(1));
  // The version is matched exactly (6.3 "v"); what follows it is the parser's business, so
  // that "v=DMARC1 p=reject" counts as a broken DMARC record, not as some other record.
  return text.starts_with("DMARC1") && (text.size() == 6 || IsSpace(text[6]) || text[6] == ';');
}

VResult<VDMARCRecord> VDMARCRecord::Parse(std::string_view text) {
  if (!IsDMARCRecord(text)) {
    return VStatus::Error("not a DMARC record (no \"v=DMARC1\" first)");
  }
  VResult<std::vector<VTag>> tags = SplitTags(text);
  if (!tags.ok()) {
    return tags.status();
  }
  if (tags.value().front().value != "DMARC1") {
    return VStatus::Error("\"v\" is not \"DMARC1\"");
  }
  VDMARCRecord record;
  bool policySeen = false;
  bool policyBroken = false;
  for (std::size_t i = 1; i < tags.value().size(); ++i) {
    const std::optional<std::string> error =
        ApplyTag(tags.value()[i], record, policySeen, policyBroken);
    if (error) {
      return VStatus::Error(*error);
    }
  }
  if (!policySeen || policyBroken) {
    if (!HasReportURI(record.aggregateReportURIs)) {
      return VStatus::Error(policySeen ? "\"sp\" is not none, quarantine or reject"
                                       : "no valid \"p\" tag");
    }
    record.policy = VDMARCPolicy::kNone;
    record.hasSubdomainPolicy = false;
    record.subdomainPolicy = VDMARCPolicy::kNone;
    record.policyFromReportAddress = true;
  }
  return record;
}

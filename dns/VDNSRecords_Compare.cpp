// Comparing a record to publish with what the name servers answer for its name.

#include "dns/VDNSRecords.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <optional>

#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"

namespace {

// Host names compare in any letter case, with or without the final dot.
bool SameHost(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) {
    a.remove_suffix(1);
  }
  if (b.ends_with('.')) {
    b.remove_suffix(1);
  }
  return LowerCased(a) == LowerCased(b);
}

std::string Absolute(std::string_view name) {
  return name.ends_with('.') ? std::string(name) : std::string(name) + ".";
}

// A lookup that gave nothing of the type: no such name, none of the type, or an error.
VDNSCheckResult Missing(const VStatus& status) {
  const std::string_view text = status.text();
  const bool nothing = text == "host name is unknown" || text == "no DNS MX-data returned" ||
                       text == "no MX data in DNS response";
  return {VDNSCheckState::kMissing,
          nothing ? std::string("nothing published") : "lookup failed: " + std::string(text)};
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    text += (text.empty() ? "" : ", ") + part;
  }
  return text;
}

// A TXT text as zone files write it: in quotes, '"' and '\' escaped, and every byte that is
// not printable ASCII as "\DDD", so that a stranger's record cannot put control characters
// on the administrator's terminal or in the page.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte > 126) {
      char code[5];
      std::snprintf(code, sizeof code, "\\%03u", static_cast<unsigned>(byte));
      out += code;
    } else {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
      }
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string QuotedTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  for (const std::string& text : texts) {
    quoted.push_back(Quoted(text));
  }
  return Joined(quoted);
}

// Whether a TXT record starts with `version` ("v=spf1", "v=DMARC1") as its first term.
bool StartsRecord(std::string_view text, std::string_view version, bool anyCase) {
  if (text.size() < version.size()) {
    return false;
  }
  const std::string_view head = text.substr(0, version.size());
  if (anyCase ? LowerCased(head) != LowerCased(version) : head != version) {
    return false;
  }
  return text.size() == version.size() || text[version.size()] == ' ' ||
         text[version.size()] == ';';
}

// The terms of an SPF record, in lower case, a "+" qualifier and the "/32" of a single
// address dropped (both say what the bare term says).
std::vector<std::string> SPFTerms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) {
      break;
    }
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string term = LowerCased(text.substr(start, end - start));
    if (term.starts_with('+')) {
      term.erase(0, 1);
    }
    if (term.starts_with("ip4:") && term.ends_with("/32")) {
      term.resize(term.size() - 3);
    }
    if (term.starts_with("ip6:") && term.ends_with("/128")) {
      term.resize(term.size() - 4);
    }
    terms.push_back(std::move(term));
    at = end;
  }
  return terms;
}

// The "p=" value of a DKIM record with its blanks removed; none without the tag.
std::optional<std::string> DKIMPublicKey(std::string_view record) {
  std::size_t at = 0;
  while (at <= record.size()) {
    std::size_t end = record.find(';', at);
    if (end == std::string_view::npos) {
      end = record.size();
    }
    std::string_view tag = record.substr(at, end - at);
    const std::size_t equals = tag.find('=');
    if (equals != std::string_view::npos) {
      std::string name(tag.substr(0, equals));
      std::erase_if(name, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
      if (name == "p") {
        std::string value(tag.substr(equals + 1));
        std::erase_if(value, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        return value;
      }
    }
    at = end + 1;
  }
  return std::nullopt;
}

VDNSCheckResult CompareSPF(const VDNSRecord& expected, const std::vector<std::string>& texts) {
  std::vector<std::string> policies;
  std::copy_if(texts.begin(), texts.end(), std::back_inserter(policies),
               [](const std::string& text) { return StartsRecord(text, "v=spf1", true); });
  if (policies.empty()) {
    return {VDNSCheckState::kMissing,
            texts.empty() ? "nothing published" : "no v=spf1 record: " + QuotedTexts(texts)};
  }
  if (policies.size() > 1) {
    return {VDNSCheckState::kDiffers, "more than one v=spf1 record: " + QuotedTexts(policies)};
  }
  const std::vector<std::string> published = SPFTerms(policies.front());
  for (const std::string& term : SPFTerms(expected.value)) {
    if (term.ends_with("all") || term == "v=spf1") {
      continue;  // how strangers' mail is judged is the owner's choice
    }
    if (std::find(published.begin(), published.end(), term) == published.end()) {
      return {VDNSCheckState::kDiffers, Quoted(policies.front()) + " lacks " + term};
    }
  }
  return {VDNSCheckState::kOK, Quoted(policies.front())};
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The parts of `text` between `separator`s, blanks around each removed.
std::vector<std::string_view> Items(std::string_view text, char separator) {
  std::vector<std::string_view> items;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(separator, at), text.size());
    items.push_back(Trimmed(text.substr(at, end - at)));
    at = end + 1;
  }
  return items;
}

// Whether the "rua" tag of a DMARC record names mailto:`address` (any letter case, a size
// limit "!10m" aside).
bool NamesReportAddress(std::string_view record, std::string_view address) {
  const std::string wanted = "mailto:" + LowerCased(address);
  for (const std::string_view tag : Items(record, ';')) {
    const std::size_t equals = tag.find('=');
    if (equals == std::string_view::npos || LowerCased(Trimmed(tag.substr(0, equals))) != "rua") {
      continue;
    }
    for (const std::string_view uri : Items(tag.substr(equals + 1), ',')) {
      if (LowerCased(uri.substr(0, uri.find('!'))) == wanted) {
        return true;
      }
    }
  }
  return false;
}

VDNSCheckResult CompareDMARC(const VDNSRecord& expected, const std::vector<std::string>& texts) {
  std::vector<std::string> policies;
  std::copy_if(texts.begin(), texts.end(), std::back_inserter(policies),
               [](const std::string& text) { return StartsRecord(text, "v=DMARC1", false); });
  if (policies.size() == 1 && !expected.reportAddress.empty() &&
      !NamesReportAddress(policies.front(), expected.reportAddress)) {
    return {VDNSCheckState::kDiffers,
            "no reports to " + expected.reportAddress + ": " + Quoted(policies.front())};
  }
  if (policies.size() == 1) {
    return {VDNSCheckState::kOK, Quoted(policies.front())};
  }
  if (policies.size() > 1) {
    return {VDNSCheckState::kDiffers, "more than one DMARC record: " + QuotedTexts(policies)};
  }
  return {VDNSCheckState::kDiffers, "no v=DMARC1 record: " + QuotedTexts(texts)};
}

// The one record starting "v=STSv1" must carry our id: with another id senders keep a stale
// policy, and two records mean no policy at all (RFC 8461 3.1).
VDNSCheckResult CompareMTASTS(const VDNSRecord& expected, const std::vector<std::string>& texts) {
  std::vector<std::string> records;
  std::copy_if(texts.begin(), texts.end(), std::back_inserter(records),
               [](const std::string& text) { return StartsRecord(text, "v=STSv1", false); });
  if (records.size() > 1) {
    return {VDNSCheckState::kDiffers, "more than one MTA-STS record: " + QuotedTexts(records)};
  }
  if (records.size() == 1 && records.front() == expected.value) {
    return {VDNSCheckState::kOK, Quoted(records.front())};
  }
  return {VDNSCheckState::kDiffers, "another id: " + QuotedTexts(texts)};
}

// The one record starting "v=TLSRPTv1" must send the reports to our address (among others, if
// the owner wants copies elsewhere); two records mean no reports at all (RFC 8460 3).
VDNSCheckResult CompareTLSRPT(const VDNSRecord& expected, const std::vector<std::string>& texts) {
  std::vector<std::string> records;
  std::copy_if(texts.begin(), texts.end(), std::back_inserter(records),
               [](const std::string& text) { return text.starts_with("v=TLSRPTv1"); });
  if (records.size() > 1) {
    return {VDNSCheckState::kDiffers, "more than one TLSRPT record: " + QuotedTexts(records)};
  }
  const std::string ours = LowerCased(expected.value.substr(expected.value.find("mailto:")));
  const std::string theirs = records.size() == 1 ? LowerCased(records.front()) : std::string();
  for (std::size_t at = theirs.find(ours); at != std::string::npos;
       at = theirs.find(ours, at + 1)) {
    const std::size_t end = at + ours.size();
    if (end == theirs.size() || std::string_view(", ;\t").find(theirs[end]) != std::string::npos) {
      return {VDNSCheckState::kOK, Quoted(records.front())};
    }
  }
  return {VDNSCheckState::kDiffers, "no reports to our address: " + QuotedTexts(texts)};
}

VDNSCheckResult CompareDKIM(const VDNSRecord& expected, const std::vector<std::string>& texts) {
  const std::optional<std::string> ours = DKIMPublicKey(expected.value);
  for (const std::string& text : texts) {
    const std::optional<std::string> key = DKIMPublicKey(text);
    if (ours && !ours->empty() && key && *key == *ours) {
      return {VDNSCheckState::kOK, Quoted(text)};
    }
  }
  return {VDNSCheckState::kDiffers, "another key: " + QuotedTexts(texts)};
}

}  // namespace

std::string_view DNSCheckStateText(VDNSCheckState state) {
  switch (state) {
    case VDNSCheckState::kOK:
      return "ok";
    case VDNSCheckState::kMissing:
      return "missing";
    case VDNSCheckState::kDiffers:
      return "differs";
    case VDNSCheckState::kUnknown:
      break;
  }
  return "unknown";
}

VDNSCheckResult CompareMXRecords(const VDNSRecord& expected,
                                 const VResult<dnsMXSearchResult>& found) {
  if (!found.ok()) {
    return Missing(found.status());
  }
  std::vector<std::string> exchangers;
  bool ours = false;
  for (const dnsMXRelay& relay : found.value().relays) {
    exchangers.push_back(std::to_string(relay.priority) + " " + Absolute(relay.hostName));
    ours = ours || SameHost(relay.hostName, expected.value);
  }
  return {ours ? VDNSCheckState::kOK : VDNSCheckState::kDiffers, Joined(exchangers)};
}

VDNSCheckResult CompareTXTRecords(const VDNSRecord& expected,
                                  const VResult<std::vector<std::string>>& found) {
  if (!found.ok()) {
    return Missing(found.status());
  }
  if (expected.kind == VDNSRecordKind::kSPF) {
    return CompareSPF(expected, found.value());
  }
  if (found.value().empty()) {
    return {VDNSCheckState::kMissing, "nothing published"};
  }
  if (expected.kind == VDNSRecordKind::kMTASTS) {
    return CompareMTASTS(expected, found.value());
  }
  if (expected.kind == VDNSRecordKind::kTLSRPT) {
    return CompareTLSRPT(expected, found.value());
  }
  return expected.kind == VDNSRecordKind::kDMARC ? CompareDMARC(expected, found.value())
                                                 : CompareDKIM(expected, found.value());
}

VDNSCheckResult CompareWithdrawnRecord(const VResult<std::vector<std::string>>& found) {
  if (!found.ok()) {
    // The name is gone with its last record.
    if (found.status().text() == "host name is unknown") {
      return {VDNSCheckState::kOK, "withdrawn"};
    }
    return {VDNSCheckState::kUnknown, found.status().text()};
  }
  if (found.value().empty()) {
    return {VDNSCheckState::kOK, "withdrawn"};
  }
  return {VDNSCheckState::kDiffers, "still published: " + found.value().front()};
}

VDNSCheckResult CompareSRVRecords(const VDNSRecord& expected,
                                  const VResult<std::vector<VDNSSRVRecord>>& found) {
  if (!found.ok()) {
    return Missing(found.status());
  }
  if (found.value().empty()) {
    return {VDNSCheckState::kMissing, "nothing published"};
  }
  std::vector<std::string> services;
  bool ours = false;
  for (const VDNSSRVRecord& record : found.value()) {
    services.push_back(std::to_string(record.priority) + " " + std::to_string(record.weight) + " " +
                       std::to_string(record.port) + " " + Absolute(record.target));
    const bool off = record.target.empty();
    ours = ours || (expected.port == 0 ? off
                                       : !off && record.port == expected.port &&
                                             SameHost(record.target, expected.value));
  }
  return {ours ? VDNSCheckState::kOK : VDNSCheckState::kDiffers, Joined(services)};
}

VDNSCheckResult ComparePTRRecords(const VDNSRecord& expected,
                                  const VResult<std::vector<std::string>>& found) {
  if (!expected.known) {
    return {VDNSCheckState::kUnknown, "PublicAddress is not set"};
  }
  if (!found.ok()) {
    return Missing(found.status());
  }
  if (found.value().empty()) {
    return {VDNSCheckState::kMissing, "nothing published"};
  }
  std::vector<std::string> names;
  bool ours = false;
  for (const std::string& name : found.value()) {
    names.push_back(Absolute(name));
    ours = ours || SameHost(name, expected.value);
  }
  return {ours ? VDNSCheckState::kOK : VDNSCheckState::kDiffers, Joined(names)};
}

VDNSCheckResult CompareAliasRecord(const VResult<std::vector<VIPAddress>>& found,
                                   const VResult<std::vector<VIPAddress>>& host) {
  if (!found.ok()) {
    return Missing(found.status());
  }
  std::vector<std::string> addresses;
  bool ours = false;
  for (const VIPAddress& address : found.value()) {
    addresses.push_back(address.text());
    ours = ours || (host.ok() && std::find(host.value().begin(), host.value().end(), address) !=
                                     host.value().end());
  }
  if (addresses.empty()) {
    return {VDNSCheckState::kMissing, "nothing published"};
  }
  return {ours ? VDNSCheckState::kOK : VDNSCheckState::kDiffers, Joined(addresses)};
}

VDNSCheckResult CompareTLSARecords(const VDNSRecord& expected,
                                   const VResult<VPublishedTLSA>& found) {
  if (!found.ok()) {
    return Missing(found.status());
  }
  const std::string whose = expected.nextKey ? "next key" : "key in use";
  if (found.value().records.empty()) {
    return {VDNSCheckState::kMissing, "nothing published (" + whose + ")"};
  }
  std::vector<std::string> texts;
  for (const VTLSARecord& record : found.value().records) {
    texts.push_back(TLSARecordText(record));
  }
  // The row's value is "3 1 1 <digest>".
  const std::string_view key = std::string_view(expected.value).substr(6);
  if (TLSANamesKey(found.value().records, key)) {
    return {VDNSCheckState::kOK, whose + " matches: " + Joined(texts)};
  }
  return {VDNSCheckState::kDiffers, whose + " matches none of: " + Joined(texts)};
}

VDNSCheckResult CompareMTASTSPolicy(std::string_view expected,
                                    const VResult<VHTTPClientResponse>& fetched) {
  if (!fetched.ok()) {
    return {VDNSCheckState::kMissing, "not fetched: " + Quoted(fetched.status().text())};
  }
  const VHTTPClientResponse& response = fetched.value();
  if (response.status != 200) {
    return {VDNSCheckState::kDiffers, "HTTP status " + std::to_string(response.status)};
  }
  const std::string type = LowerCased(response.field("content-type").value_or(""));
  if (!type.starts_with("text/plain")) {
    return {VDNSCheckState::kDiffers, "served as " + Quoted(type) + ", not text/plain"};
  }
  const auto lines = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c != '\r') {
        out.push_back(c);
      }
    }
    return out;
  };
  if (lines(response.body) != lines(expected)) {
    constexpr std::size_t kShownMax = 160;
    return {VDNSCheckState::kDiffers,
            "valid certificate, another policy: " + Quoted(response.body.substr(0, kShownMax))};
  }
  return {VDNSCheckState::kOK, "valid certificate, the policy this server makes"};
}

std::string DNSCheckLine(const VDNSRecord& record, const VDNSCheckResult& result) {
  const std::string name = record.known ? Absolute(record.name) : record.name;
  return name + " " + record.type + " " + std::string(DNSCheckStateText(result.state)) + " " +
         result.found;
}

bool RequiredDNSRecordsOK(const std::vector<VDNSRecord>& records,
                          const std::vector<VDNSCheckResult>& results) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].required && (i >= results.size() || results[i].state != VDNSCheckState::kOK)) {
      return false;
    }
  }
  return true;
}

// The records a domain should publish, their zone-file lines, and the comparison with what
// name servers answer: a table per type, then a whole check through the fake name server.

#include "dns/VDNSRecords.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/VDNRTestSupport.h"
#include "dns/VFakeNameServer.h"

namespace {

using dnrtest::Address;
using dnrtest::VDNRTest;

const std::string kKey = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA" + std::string(340, 'Q') +
                         "IDAQAB";  // as long as an RSA 2048 key
const std::string kDKIM = "v=DKIM1; k=rsa; p=" + kKey;

VDomainDNSFacts Facts() {
  VDomainDNSFacts facts;
  facts.domain = "Example.TEST";
  facts.hostName = "mail.example.test";
  facts.publicAddress = "192.0.2.25";
  facts.services = {{"_submission._tcp", 587}, {"_imaps._tcp", 993}, {"_pop3._tcp", 0}};
  facts.dkim = {{"z202612", kDKIM}};
  return facts;
}

const VDNSRecord& Find(const std::vector<VDNSRecord>& records, const std::string& name,
                       VDNSRecordKind kind) {
  for (const VDNSRecord& record : records) {
    if (record.name == name && record.kind == kind) {
      return record;
    }
  }
  throw std::runtime_error("no record " + name);
}

TEST(VDNSRecordsTest, TheRecordsOfADomainAsZoneFileLines) {
  const std::vector<VDNSRecord> records = DomainDNSRecords(Facts());
  std::vector<std::string> lines;
  for (const VDNSRecord& record : records) {
    lines.push_back(ZoneFileLine(record) + (record.required ? " [required]" : ""));
  }
  const std::string split =
      "\"v=DKIM1; k=rsa; p=" + kKey.substr(0, 255 - 18) + "\" \"" + kKey.substr(255 - 18) + "\"";
  const std::vector<std::string> expected = {
      "example.test. 3600 IN MX 10 mail.example.test. [required]",
      "example.test. 3600 IN TXT \"v=spf1 mx ip4:192.0.2.25 -all\" [required]",
      "z202612._domainkey.example.test. 3600 IN TXT " + split + " [required]",
      "_dmarc.example.test. 3600 IN TXT \"v=DMARC1; p=none; rua=mailto:postmaster@example.test\""
      " [required]",
      "_submission._tcp.example.test. 3600 IN SRV 0 1 587 mail.example.test.",
      "_submissions._tcp.example.test. 3600 IN SRV 0 0 0 .",
      "_imap._tcp.example.test. 3600 IN SRV 0 0 0 .",
      "_imaps._tcp.example.test. 3600 IN SRV 0 1 993 mail.example.test.",
      "_pop3._tcp.example.test. 3600 IN SRV 0 0 0 .",
      "_pop3s._tcp.example.test. 3600 IN SRV 0 0 0 .",
      "autoconfig.example.test. 3600 IN CNAME mail.example.test.",
      "autodiscover.example.test. 3600 IN CNAME mail.example.test.",
      "; 25.2.0.192.in-addr.arpa. 3600 IN PTR mail.example.test.",
  };
  EXPECT_EQ(lines, expected);

  // An active selector whose key cannot be read: a comment, and never ok.
  const VDNSRecord keyless = DKIMRecord("Example.test", "Old", "");
  EXPECT_EQ(ZoneFileLine(keyless),
            "; old._domainkey.example.test. TXT: the selector has no usable key (zelmora-admin "
            "dkim-keygen makes one)");
  EXPECT_EQ(CompareTXTRecords(keyless, std::vector<std::string>{"v=DKIM1; p="}).state,
            VDNSCheckState::kDiffers);

  // An IPv6 public address: an ip6 term, and the PTR under ip6.arpa.
  VDomainDNSFacts six = Facts();
  six.publicAddress = "2001:db8::25";
  const std::vector<VDNSRecord> withIPv6 = DomainDNSRecords(six);
  EXPECT_EQ(withIPv6[1].value, "v=spf1 mx ip6:2001:db8::25 -all");
  EXPECT_EQ(ZoneFileLine(withIPv6.back()),
            "; 5.2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa. 3600 IN "
            "PTR mail.example.test.");
  EXPECT_EQ(withIPv6.back().address, *VIPAddress::Parse("2001:db8::25"));
  EXPECT_EQ(CompareTXTRecords(withIPv6[1],
                              std::vector<std::string>{"v=spf1 mx ip6:2001:DB8::25/128 -all"})
                .state,
            VDNSCheckState::kOK);

  VDomainDNSFacts unknown = Facts();
  unknown.publicAddress.clear();
  const std::vector<VDNSRecord> withoutAddress = DomainDNSRecords(unknown);
  EXPECT_EQ(withoutAddress[1].value, "v=spf1 mx -all");
  EXPECT_EQ(ZoneFileLine(withoutAddress.back()),
            "; PTR of the server's public address: unknown (set PublicAddress)");
}

// A domain with an MTA-STS policy adds its TXT record among the required ones and the
// mta-sts alias after the others; the record is ok only with our id, alone.
TEST(VDNSRecordsTest, MTASTSRecordsFollowThePolicyId) {
  VDomainDNSFacts facts = Facts();
  facts.mtaSTSPolicyId = "0123456789abcdef0123";
  std::vector<std::string> lines;
  for (const VDNSRecord& record : DomainDNSRecords(facts)) {
    if (record.name.find("mta-sts") != std::string::npos) {
      lines.push_back(ZoneFileLine(record) + (record.required ? " [required]" : ""));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "_mta-sts.example.test. 3600 IN TXT \"v=STSv1; id=0123456789abcdef0123\""
                       " [required]",
                       "mta-sts.example.test. 3600 IN CNAME mail.example.test."}));

  const std::vector<VDNSRecord> records = DomainDNSRecords(facts);
  const VDNSRecord& policy = Find(records, "_mta-sts.example.test", VDNSRecordKind::kMTASTS);
  using Texts = std::vector<std::string>;
  const struct {
    const char* name;
    Texts found;
    VDNSCheckState state;
  } cases[] = {
      {"ours among others", Texts{"site=1", policy.value}, VDNSCheckState::kOK},
      {"a stale id", Texts{"v=STSv1; id=old"}, VDNSCheckState::kDiffers},
      {"two records: no policy", Texts{policy.value, "v=STSv1; id=old"}, VDNSCheckState::kDiffers},
      {"none", Texts{}, VDNSCheckState::kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareTXTRecords(policy, c.found).state, c.state) << c.name;
  }
  // Without a policy neither record is proposed.
  for (const VDNSRecord& record : DomainDNSRecords(Facts())) {
    EXPECT_EQ(record.name.find("mta-sts"), std::string::npos) << record.name;
  }
}

// A domain with a TLS report address asks senders for their reports at it; the published
// record is ok when it names our address, whatever else it names.
TEST(VDNSRecordsTest, TLSRPTRecordNamesTheReportAddress) {
  VDomainDNSFacts facts = Facts();
  facts.tlsReportAddress = "tls@example.test";
  const std::vector<VDNSRecord> records = DomainDNSRecords(facts);
  const VDNSRecord& wanted = Find(records, "_smtp._tls.example.test", VDNSRecordKind::kTLSRPT);
  EXPECT_EQ(ZoneFileLine(wanted),
            "_smtp._tls.example.test. 3600 IN TXT \"v=TLSRPTv1; rua=mailto:tls@example.test\"");
  using Texts = std::vector<std::string>;
  const struct {
    const char* name;
    Texts found;
    VDNSCheckState state;
  } cases[] = {
      {"ours", Texts{wanted.value}, VDNSCheckState::kOK},
      {"ours and a copy elsewhere",
       Texts{"v=TLSRPTv1; rua=https://r.example/x,mailto:TLS@example.test"}, VDNSCheckState::kOK},
      {"another address", Texts{"v=TLSRPTv1; rua=mailto:tls@example.test.org"},
       VDNSCheckState::kDiffers},
      {"two records: no reports", Texts{wanted.value, wanted.value}, VDNSCheckState::kDiffers},
      {"other records only", Texts{"v=spf1 -all"}, VDNSCheckState::kDiffers},
      {"none", Texts{}, VDNSCheckState::kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareTXTRecords(wanted, c.found).state, c.state) << c.name;
  }
  for (const VDNSRecord& record : DomainDNSRecords(Facts())) {
    EXPECT_NE(record.kind, VDNSRecordKind::kTLSRPT) << record.name;
  }
}

// A domain with a DMARC report address asks for the aggregate reports at it; the published
// record is ok when its rua names our address, whatever policy and other addresses it has.
TEST(VDNSRecordsTest, DMARCRecordNamesTheReportAddress) {
  VDomainDNSFacts facts = Facts();
  facts.dmarcReportAddress = "dmarc@example.test";
  const std::vector<VDNSRecord> records = DomainDNSRecords(facts);
  const VDNSRecord& wanted = Find(records, "_dmarc.example.test", VDNSRecordKind::kDMARC);
  EXPECT_EQ(ZoneFileLine(wanted),
            "_dmarc.example.test. 3600 IN TXT \"v=DMARC1; p=none; rua=mailto:dmarc@example.test\"");
  using Texts = std::vector<std::string>;
  const struct {
    const char* name;
    Texts found;
    VDNSCheckState state;
  } cases[] = {
      {"ours", Texts{wanted.value}, VDNSCheckState::kOK},
      {"ours with a size limit, a copy elsewhere and a strict policy",
       Texts{"v=DMARC1;p=reject;RUA = mailto:x@r.example , mailto:DMARC@example.test!10m"},
       VDNSCheckState::kOK},
      {"the postmaster instead", Texts{"v=DMARC1; p=none; rua=mailto:postmaster@example.test"},
       VDNSCheckState::kDiffers},
      {"ours as ruf only", Texts{"v=DMARC1; p=none; ruf=mailto:dmarc@example.test"},
       VDNSCheckState::kDiffers},
      {"no rua", Texts{"v=DMARC1; p=none"}, VDNSCheckState::kDiffers},
      {"another domain", Texts{"v=DMARC1; rua=mailto:dmarc@example.test.org"},
       VDNSCheckState::kDiffers},
      {"none", Texts{}, VDNSCheckState::kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareTXTRecords(wanted, c.found).state, c.state) << c.name;
  }
  EXPECT_EQ(CompareTXTRecords(wanted, Texts{"v=DMARC1; p=none"}).found,
            "no reports to dmarc@example.test: \"v=DMARC1; p=none\"");
}

TEST(VDNSRecordsTest, TLSARecordsOfTheHostKeys) {
  VDomainDNSFacts facts = Facts();
  const std::string current(64, 'a');
  const std::string next(64, 'b');
  facts.hostKey = current;
  facts.nextHostKey = next;
  std::vector<VDNSRecord> tlsa;
  for (const VDNSRecord& record : DomainDNSRecords(facts)) {
    if (record.kind == VDNSRecordKind::kTLSA) {
      tlsa.push_back(record);
    }
  }
  ASSERT_EQ(tlsa.size(), 2u);
  EXPECT_EQ(ZoneFileLine(tlsa[0]), "_25._tcp.mail.example.test. 3600 IN TLSA 3 1 1 " + current);
  EXPECT_EQ(ZoneFileLine(tlsa[1]), "_25._tcp.mail.example.test. 3600 IN TLSA 3 1 1 " + next +
                                       "  ; the next key, published ahead");
  EXPECT_FALSE(tlsa[0].required);

  const auto published = [](std::vector<std::string> keys) -> VResult<VPublishedTLSA> {
    VPublishedTLSA out;
    for (const std::string& key : keys) {
      out.records.push_back(
          VTLSARecord{3, 1, 1, std::vector<std::uint8_t>(32, key[0] == 'a' ? 0xaa : 0xcc)});
    }
    return out;
  };
  const struct {
    const char* name;
    VResult<VPublishedTLSA> found;
    VDNSCheckState state;
    const char* text;
  } cases[] = {
      {"ours", published({current}), VDNSCheckState::kOK, "key in use matches: 3 1 1 aaaaaaaa"},
      {"another key", published({"c"}), VDNSCheckState::kDiffers,
       "key in use matches none of: 3 1 1 cccccccc"},
      {"none", published({}), VDNSCheckState::kMissing, "nothing published (key in use)"},
      {"no such name", VStatus::Error("host name is unknown"), VDNSCheckState::kMissing,
       "nothing published"},
  };
  for (const auto& c : cases) {
    const VDNSCheckResult result = CompareTLSARecords(tlsa[0], c.found);
    EXPECT_EQ(result.state, c.state) << c.name;
    EXPECT_TRUE(result.found.starts_with(c.text)) << c.name << ": " << result.found;
  }
  EXPECT_EQ(CompareTLSARecords(tlsa[1], published({current})).found.substr(0, 28),
            "next key matches none of: 3 ");
  // Without a known key no record is proposed.
  for (const VDNSRecord& record : DomainDNSRecords(Facts())) {
    EXPECT_NE(record.kind, VDNSRecordKind::kTLSA) << record.name;
  }
}

TEST(VDNSRecordsTest, ARotationsKeysAreShownWithWhatToDoWithThem) {
  VDomainDNSFacts facts = Facts();
  facts.dkim.push_back({"zelmora-202707", kDKIM, true, false});
  facts.dkim.push_back({"zelmora-old", kDKIM, false, true});
  facts.retiredDKIMSelectors = {"gone"};
  const std::vector<VDNSRecord> records = DomainDNSRecords(facts);
  const VDNSRecord& next =
      Find(records, "zelmora-202707._domainkey.example.test", VDNSRecordKind::kDKIM);
  EXPECT_TRUE(next.required);  // the switch waits for it
  EXPECT_TRUE(ZoneFileLine(next).ends_with("\"  ; the next key, published ahead of the switch"));
  EXPECT_TRUE(
      ZoneFileLine(Find(records, "zelmora-old._domainkey.example.test", VDNSRecordKind::kDKIM))
          .ends_with("  ; the old key, kept a week after the switch"));
  const VDNSRecord& gone = records.back();
  EXPECT_TRUE(gone.withdrawn);
  EXPECT_FALSE(gone.required);
  EXPECT_EQ(ZoneFileLine(gone),
            "; gone._domainkey.example.test. TXT: can be removed (a retired DKIM key)");
  const struct {
    const char* name;
    VResult<std::vector<std::string>> found;
    VDNSCheckState state;
  } cases[] = {
      {"gone", std::vector<std::string>{}, VDNSCheckState::kOK},
      {"name gone too", VStatus::Error("host name is unknown"), VDNSCheckState::kOK},
      {"still there", std::vector<std::string>{kDKIM}, VDNSCheckState::kDiffers},
      {"lookup failed", VStatus::Error("DNS timeout"), VDNSCheckState::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareWithdrawnRecord(c.found).state, c.state) << c.name;
  }
}

TEST(VDNSRecordsTest, FetchedMTASTSPolicyAgainstOurs) {
  const std::string ours =
      "version: STSv1\r\nmode: enforce\r\nmx: mail.example.test\r\n"
      "max_age: 604800\r\n";
  const auto served = [](int status, std::string type, std::string body) {
    VHTTPClientResponse response;
    response.status = status;
    response.fields = {{"content-type", std::move(type)}};
    response.body = std::move(body);
    return VResult<VHTTPClientResponse>(std::move(response));
  };
  std::string lf = ours;
  std::erase(lf, '\r');
  const struct {
    const char* name;
    VResult<VHTTPClientResponse> fetched;
    VDNSCheckState state;
    const char* found;
  } cases[] = {
      {"ours", served(200, "text/plain; charset=utf-8", ours), VDNSCheckState::kOK,
       "valid certificate, the policy this server makes"},
      {"ours with bare line feeds", served(200, "text/plain", lf), VDNSCheckState::kOK,
       "valid certificate, the policy this server makes"},
      {"certificate refused",
       VStatus::Error("TLS handshake with mta-sts.example.test: certificate verify failed"),
       VDNSCheckState::kMissing, "not fetched: \"TLS handshake"},
      {"not found", served(404, "text/html", "gone"), VDNSCheckState::kDiffers, "HTTP status 404"},
      {"as HTML", served(200, "text/html", ours), VDNSCheckState::kDiffers,
       "served as \"text/html\", not text/plain"},
      {"testing mode", served(200, "text/plain", "version: STSv1\nmode: testing\n"),
       VDNSCheckState::kDiffers, "valid certificate, another policy: \"version: STSv1\\010mode"},
  };
  for (const auto& c : cases) {
    const VDNSCheckResult result = CompareMTASTSPolicy(ours, c.fetched);
    EXPECT_EQ(result.state, c.state) << c.name;
    EXPECT_TRUE(result.found.starts_with(c.found)) << c.name << ": " << result.found;
  }
}

TEST(VDNSRecordsTest, TXTValuesAreSplitAt255BytesAndEscaped) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {std::string(255, 'x'), "\"" + std::string(255, 'x') + "\""},
      {std::string(256, 'x'), "\"" + std::string(255, 'x') + "\" \"x\""},
      {std::string(600, 'y'), "\"" + std::string(255, 'y') + "\" \"" + std::string(255, 'y') +
                                  "\" \"" + std::string(90, 'y') + "\""},
      // A split counts the bytes of the text, not of its escapes.
      {std::string(254, 'z') + "\"z", "\"" + std::string(254, 'z') + "\\\"\" \"z\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuotedTXTStrings(c.text), c.quoted) << c.text.size();
  }
}

TEST(VDNSRecordsTest, EachTypeIsOkMissingOrDiffers) {
  const std::vector<VDNSRecord> records = DomainDNSRecords(Facts());
  const VDNSRecord& mx = Find(records, "example.test", VDNSRecordKind::kMX);
  const VDNSRecord& spf = Find(records, "example.test", VDNSRecordKind::kSPF);
  const VDNSRecord& dkim = Find(records, "z202612._domainkey.example.test", VDNSRecordKind::kDKIM);
  const VDNSRecord& dmarc = Find(records, "_dmarc.example.test", VDNSRecordKind::kDMARC);
  const VDNSRecord& submission =
      Find(records, "_submission._tcp.example.test", VDNSRecordKind::kSRV);
  const VDNSRecord& pop3 = Find(records, "_pop3._tcp.example.test", VDNSRecordKind::kSRV);
  const VDNSRecord& ptr = Find(records, "25.2.0.192.in-addr.arpa", VDNSRecordKind::kPTR);
  const VStatus nxdomain = VStatus::Error("host name is unknown");
  const VStatus timeout = VStatus::Error("DNS transaction timeout");
  using Texts = std::vector<std::string>;
  auto mxOf = [](std::vector<std::pair<std::uint16_t, std::string>> hosts) {
    dnsMXSearchResult result;
    for (auto& [preference, host] : hosts) {
      result.relays.push_back({preference, false, host});
    }
    return VResult<dnsMXSearchResult>(result);
  };
  using SRVs = std::vector<VDNSSRVRecord>;
  using Addresses = std::vector<VIPAddress>;
  const VIPAddress host4 = *VIPAddress::Parse("192.0.2.26");
  const VIPAddress host6 = *VIPAddress::Parse("2001:db8::26");
  struct Case {
    const char* what;
    VDNSCheckResult result;
    VDNSCheckState state;
    std::string found;
  };
  const Case cases[] = {
      {"MX of our host, any case",
       CompareMXRecords(mx, mxOf({{5, "other.test"}, {10, "MAIL.example.test"}})),
       VDNSCheckState::kOK, "5 other.test., 10 MAIL.example.test."},
      {"MX of others only", CompareMXRecords(mx, mxOf({{10, "mx.provider.test"}})),
       VDNSCheckState::kDiffers, "10 mx.provider.test."},
      {"no MX", CompareMXRecords(mx, VStatus::Error("no DNS MX-data returned")),
       VDNSCheckState::kMissing, "nothing published"},
      {"no such domain", CompareMXRecords(mx, nxdomain), VDNSCheckState::kMissing,
       "nothing published"},
      {"MX lookup failed", CompareMXRecords(mx, timeout), VDNSCheckState::kMissing,
       "lookup failed: DNS transaction timeout"},
      {"SPF as proposed",
       CompareTXTRecords(spf, Texts{"site-verification=1", "v=spf1 mx ip4:192.0.2.25 -all"}),
       VDNSCheckState::kOK, "\"v=spf1 mx ip4:192.0.2.25 -all\""},
      {"SPF allowing more, softer",
       CompareTXTRecords(spf, Texts{"V=SPF1 +MX ip4:192.0.2.25 include:x.test ~all"}),
       VDNSCheckState::kOK, "\"V=SPF1 +MX ip4:192.0.2.25 include:x.test ~all\""},
      {"SPF naming our address as a /32",
       CompareTXTRecords(spf, Texts{"v=spf1 ip4:192.0.2.25/32 mx -all"}), VDNSCheckState::kOK,
       "\"v=spf1 ip4:192.0.2.25/32 mx -all\""},
      {"SPF without our address", CompareTXTRecords(spf, Texts{"v=spf1 mx -all"}),
       VDNSCheckState::kDiffers, "\"v=spf1 mx -all\" lacks ip4:192.0.2.25"},
      {"two SPF records",
       CompareTXTRecords(spf, Texts{"v=spf1 mx ip4:192.0.2.25 -all", "v=spf1 -all"}),
       VDNSCheckState::kDiffers,
       "more than one v=spf1 record: \"v=spf1 mx ip4:192.0.2.25 -all\", \"v=spf1 -all\""},
      {"no SPF among other TXT", CompareTXTRecords(spf, Texts{"v=spf10 mx"}),
       VDNSCheckState::kMissing, "no v=spf1 record: \"v=spf10 mx\""},
      {"no TXT at all", CompareTXTRecords(spf, Texts{}), VDNSCheckState::kMissing,
       "nothing published"},
      {"DKIM key as ours, blanks in it",
       CompareTXTRecords(
           dkim, Texts{"v=DKIM1; k=rsa; p=" + kKey.substr(0, 100) + " " + kKey.substr(100)}),
       VDNSCheckState::kOK,
       "\"v=DKIM1; k=rsa; p=" + kKey.substr(0, 100) + " " + kKey.substr(100) + "\""},
      {"DKIM key of another", CompareTXTRecords(dkim, Texts{"v=DKIM1; p=AAAA"}),
       VDNSCheckState::kDiffers, "another key: \"v=DKIM1; p=AAAA\""},
      {"DKIM key revoked", CompareTXTRecords(dkim, Texts{"v=DKIM1; p="}), VDNSCheckState::kDiffers,
       "another key: \"v=DKIM1; p=\""},
      {"no DKIM key", CompareTXTRecords(dkim, nxdomain), VDNSCheckState::kMissing,
       "nothing published"},
      {"DMARC as proposed", CompareTXTRecords(dmarc, Texts{dmarc.value}), VDNSCheckState::kOK,
       "\"" + dmarc.value + "\""},
      {"DMARC with the owner's own policy", CompareTXTRecords(dmarc, Texts{"v=DMARC1;p=reject"}),
       VDNSCheckState::kOK, "\"v=DMARC1;p=reject\""},
      {"DMARC in the wrong case", CompareTXTRecords(dmarc, Texts{"v=dmarc1; p=none"}),
       VDNSCheckState::kDiffers, "no v=DMARC1 record: \"v=dmarc1; p=none\""},
      {"two DMARC records",
       CompareTXTRecords(dmarc, Texts{"v=DMARC1; p=none", "v=DMARC1; p=reject"}),
       VDNSCheckState::kDiffers,
       "more than one DMARC record: \"v=DMARC1; p=none\", \"v=DMARC1; p=reject\""},
      {"a stranger's bytes are escaped",
       CompareTXTRecords(dmarc, Texts{"v=DMARC1; p=\"n\\\x1b[2J\xff"}), VDNSCheckState::kOK,
       "\"v=DMARC1; p=\\\"n\\\\\\027[2J\\255\""},
      {"no DMARC", CompareTXTRecords(dmarc, Texts{}), VDNSCheckState::kMissing,
       "nothing published"},
      {"SRV of our host and port",
       CompareSRVRecords(submission, SRVs{{"", 0, 1, 587, "Mail.Example.Test"}}),
       VDNSCheckState::kOK, "0 1 587 Mail.Example.Test."},
      {"SRV on another port",
       CompareSRVRecords(submission, SRVs{{"", 0, 1, 25, "mail.example.test"}}),
       VDNSCheckState::kDiffers, "0 1 25 mail.example.test."},
      {"SRV of a service not offered", CompareSRVRecords(pop3, SRVs{{"", 0, 0, 0, ""}}),
       VDNSCheckState::kOK, "0 0 0 ."},
      {"SRV offering what is off",
       CompareSRVRecords(pop3, SRVs{{"", 0, 1, 110, "mail.example.test"}}),
       VDNSCheckState::kDiffers, "0 1 110 mail.example.test."},
      {"SRV said off while on", CompareSRVRecords(submission, SRVs{{"", 0, 0, 0, ""}}),
       VDNSCheckState::kDiffers, "0 0 0 ."},
      {"alias leading to the host",
       CompareAliasRecord(Addresses{*VIPAddress::Parse("192.0.2.25"), host4}, Addresses{host4}),
       VDNSCheckState::kOK, "192.0.2.25, 192.0.2.26"},
      {"alias leading to the host's IPv6 address",
       CompareAliasRecord(Addresses{host6}, Addresses{host4, host6}), VDNSCheckState::kOK,
       "2001:db8::26"},
      {"alias leading elsewhere",
       CompareAliasRecord(Addresses{*VIPAddress::Parse("192.0.2.99")}, Addresses{host4}),
       VDNSCheckState::kDiffers, "192.0.2.99"},
      {"no alias", CompareAliasRecord(nxdomain, Addresses{host4}), VDNSCheckState::kMissing,
       "nothing published"},
      {"no SRV", CompareSRVRecords(submission, SRVs{}), VDNSCheckState::kMissing,
       "nothing published"},
      {"PTR of our host", ComparePTRRecords(ptr, Texts{"mail.example.test."}), VDNSCheckState::kOK,
       "mail.example.test."},
      {"PTR of the provider", ComparePTRRecords(ptr, Texts{"192-0-2-25.provider.test"}),
       VDNSCheckState::kDiffers, "192-0-2-25.provider.test."},
      {"no PTR", ComparePTRRecords(ptr, nxdomain), VDNSCheckState::kMissing, "nothing published"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DNSCheckStateText(c.result.state), DNSCheckStateText(c.state)) << c.what;
    EXPECT_EQ(c.result.found, c.found) << c.what;
  }
}

// The whole check through the resolver and the fake name server: a correct set, one record
// missing and one differing; the exit decision follows the required ones only.
TEST_F(VDNRTest, ADomainIsCheckedThroughTheResolver) {
  const std::vector<VDNSRecord> records = DomainDNSRecords(Facts());
  VFakeNameServer dns;
  dns.set("example.test", {{}, {{10, "mail.example.test"}}});
  dns.setTXT("example.test", {{"v=spf1 mx ip4:192.0.2.25 -all"}});
  dns.setTXT("z202612._domainkey.example.test", {{kDKIM}});  // over 255: several strings
  dns.setTXT("_dmarc.example.test", {{"v=DMARC1; p=quarantine"}});
  dns.setSRV("_submission._tcp.example.test", {{0, 1, 587, "mail.example.test"}});
  dns.setSRV("_imaps._tcp.example.test", {{0, 1, 143, "mail.example.test"}});
  dns.setPTR("25.2.0.192.in-addr.arpa", {"mail.example.test"});
  // The server's host, and one alias leading there (as a resolver following the CNAME gives).
  dns.set("mail.example.test", {{0xC0000219}, {}});
  dns.set("autoconfig.example.test", {{0xC0000219}, {}});
  dns.setAAAA("mail.example.test", {"2001:db8::25"});
  dns.setAAAA("autodiscover.example.test", {"2001:db8::25"});  // an alias found by AAAA only
  useServers({dns.address()});

  std::vector<VDNSCheckResult> results = CheckDNSRecords(records);
  ASSERT_EQ(results.size(), records.size());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < records.size(); ++i) {
    lines.push_back(DNSCheckLine(records[i], results[i]));
  }
  const std::vector<std::string> expected = {
      "example.test. MX ok 10 mail.example.test.",
      "example.test. TXT ok \"v=spf1 mx ip4:192.0.2.25 -all\"",
      "z202612._domainkey.example.test. TXT ok \"" + kDKIM + "\"",
      "_dmarc.example.test. TXT ok \"v=DMARC1; p=quarantine\"",
      "_submission._tcp.example.test. SRV ok 0 1 587 mail.example.test.",
      "_submissions._tcp.example.test. SRV missing nothing published",
      "_imap._tcp.example.test. SRV missing nothing published",
      "_imaps._tcp.example.test. SRV differs 0 1 143 mail.example.test.",
      "_pop3._tcp.example.test. SRV missing nothing published",
      "_pop3s._tcp.example.test. SRV missing nothing published",
      "autoconfig.example.test. CNAME ok 192.0.2.25",
      "autodiscover.example.test. CNAME ok 2001:db8::25",
      "25.2.0.192.in-addr.arpa. PTR ok mail.example.test.",
  };
  EXPECT_EQ(lines, expected);
  // SRV, the aliases and PTR are recommended only.
  EXPECT_TRUE(RequiredDNSRecordsOK(records, results));

  dns.setTXT("_dmarc.example.test", {});
  dns.setTXT("example.test", {{"v=spf1 a -all"}});
  results = CheckDNSRecords(records);
  EXPECT_EQ(DNSCheckLine(records[1], results[1]),
            "example.test. TXT differs \"v=spf1 a -all\" lacks mx");
  EXPECT_EQ(DNSCheckLine(records[3], results[3]),
            "_dmarc.example.test. TXT missing nothing published");
  EXPECT_FALSE(RequiredDNSRecordsOK(records, results));
}

}  // namespace

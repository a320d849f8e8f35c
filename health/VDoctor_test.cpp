#include "health/VDoctor.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <gtest/gtest.h>

namespace {

using QueryType = VSPFCheck::QueryType;

constexpr std::time_t kNow = 1'800'000'000;
constexpr std::time_t kDay = 24 * 3600;
const std::string kDomain = "example.org";
const std::string kHost = "mail.example.org";
const std::string kAddress = "203.0.113.5";
const std::string kReverse = "5.113.0.203.in-addr.arpa";
const std::string kKey = "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAkeyA";
const std::string kHostKey = std::string(64, 'a');

// A DNS world: every question not in the table is a name that does not exist.
class FakeWorld : public VDoctorWorld {
 public:
  std::map<std::pair<QueryType, std::string>, VResult<std::vector<std::string>>> answers;
  std::map<std::string, VPublishedTLSA> tlsaRecords;
  VDNSCheckResult policy{VDNSCheckState::kOK, "as proposed"};
  std::map<std::string, VStatus> port25;

  void set(QueryType type, const std::string& name, std::vector<std::string> records) {
    answers.insert_or_assign({type, name}, VResult<std::vector<std::string>>(std::move(records)));
  }
  void fail(QueryType type, const std::string& name, const std::string& error) {
    answers.insert_or_assign({type, name},
                             VResult<std::vector<std::string>>(VStatus::Error(error)));
  }
  void erase(QueryType type, const std::string& name) { answers.erase({type, name}); }

  VResult<std::vector<std::string>> ask(QueryType type, const std::string& name) override {
    const auto found = answers.find({type, name});
    if (found == answers.end()) {
      return VStatus::Error(VSPFCheck::kNoSuchName);
    }
    return found->second;
  }
  VResult<VPublishedTLSA> tlsa(const std::string& name) override {
    const auto found = tlsaRecords.find(name);
    return found == tlsaRecords.end() ? VPublishedTLSA{} : found->second;
  }
  VDNSCheckResult mtaSTSPolicy(const std::string&, const std::string&) override { return policy; }
  VStatus connectPort25(const std::string& host) override {
    const auto found = port25.find(host);
    return found == port25.end() ? VStatus::Error("Connection refused") : found->second;
  }
};

struct World {
  FakeWorld dns;
  VDoctorServerFacts server;
  VDoctorDomainFacts domain;
};

VCertificateInfo Certificate(std::string name, std::time_t notAfter) {
  VCertificateInfo info;
  info.name = name;
  info.names = {std::move(name)};
  info.issuer = "CN=Test CA";
  info.notBefore = kNow - 30 * kDay;
  info.notAfter = notAfter;
  info.source = VCertificateSource::kACME;
  return info;
}

VDoctorBlocklist List(const std::string& text) {
  return ParseDoctorBlocklist(text).value();
}

// Everything as it should be: the SPF record allows the address through an include.
World HealthyWorld() {
  World world;
  world.server.hostName = kHost;
  world.server.publicAddress = kAddress;
  world.server.hostKey = kHostKey;
  world.server.now = kNow;
  world.server.certificates = {Certificate(kHost, kNow + 60 * kDay)};
  world.server.blocklists = {List("zen.spamhaus.org 127.0.0.2-127.0.0.11")};
  world.domain.dns.domain = kDomain;
  world.domain.dns.hostName = kHost;
  world.domain.dns.publicAddress = kAddress;
  world.domain.dns.dkim = {{"z1", kKey}};
  FakeWorld& dns = world.dns;
  dns.set(QueryType::kMX, kDomain, {kHost});
  dns.set(QueryType::kA, kHost, {kAddress});
  dns.set(QueryType::kPTR, kReverse, {kHost});
  dns.set(QueryType::kTXT, kDomain, {"v=spf1 include:_spf.example.net -all"});
  dns.set(QueryType::kTXT, "_spf.example.net", {"v=spf1 ip4:203.0.113.0/24 -all"});
  dns.set(QueryType::kTXT, "z1._domainkey.example.org", {kKey});
  dns.set(QueryType::kTXT, "_dmarc.example.org", {"v=DMARC1; p=reject; rua=mailto:d@example.org"});
  return world;
}

std::vector<std::string> Texts(const std::vector<VDoctorLine>& lines) {
  std::vector<std::string> texts;
  for (const VDoctorLine& line : lines) {
    texts.push_back(DoctorLineText(line));
  }
  return texts;
}

std::vector<std::string> AllLines(World& world) {
  std::vector<VDoctorLine> lines = CheckServerHealth(world.server, world.dns);
  for (VDoctorLine& line : CheckDomainHealth(world.domain, world.dns)) {
    lines.push_back(std::move(line));
  }
  return Texts(lines);
}

TEST(VDoctorTest, HealthyWorldPassesEveryCheck) {
  World world = HealthyWorld();
  EXPECT_EQ(AllLines(world),
            (std::vector<std::string>{
                "ok    ADDRESS  mail.example.org has the A record 203.0.113.5",
                "ok    PTR  203.0.113.5 has the PTR record mail.example.org, which resolves back "
                "to it",
                "ok    CERT  the certificate for mail.example.org is valid until " +
                    VTLSCertificates::TimeText(kNow + 60 * kDay) + " (60 days)",
                "ok    DNSBL  203.0.113.5 is not listed on zen.spamhaus.org",
                "ok    MX  example.org has the MX record mail.example.org",
                "ok    SPF  the SPF record of example.org allows 203.0.113.5",
                "ok    DKIM  z1._domainkey.example.org publishes the key in use",
                "ok    DMARC  the DMARC policy of example.org is p=reject",
            }));
}

// Each case breaks one thing of the healthy world; the lines that are not ok must be exactly
// these (a host name that leads elsewhere fails its address and its reverse DNS alike).
struct BrokenCase {
  const char* name;
  std::function<void(World&)> breakIt;
  std::vector<std::string> expected;
};

TEST(VDoctorTest, EachBrokenWorldGivesExactlyItsLines) {
  const std::string fixPTR = ": ask your hosting provider to set it to mail.example.org";
  const std::vector<BrokenCase> cases = {
      {"no MX",
       [](World& w) { w.dns.erase(QueryType::kMX, kDomain); },
       {"fail  MX  example.org has no MX record: publish example.org. 3600 IN MX 10 "
        "mail.example.org."}},
      {"MX elsewhere",
       [](World& w) { w.dns.set(QueryType::kMX, kDomain, {"mx.other.net"}); },
       {"fail  MX  the MX records of example.org name mx.other.net, not this server: publish "
        "example.org. 3600 IN MX 10 mail.example.org."}},
      {"MX lookup fails",
       [](World& w) { w.dns.fail(QueryType::kMX, kDomain, "DNS transaction timeout"); },
       {"warn  MX  cannot look up the MX records of example.org (DNS transaction timeout): check "
        "again later"}},
      {"host address elsewhere",
       [](World& w) { w.dns.set(QueryType::kA, kHost, {"198.51.100.7"}); },
       {"fail  ADDRESS  mail.example.org resolves to 198.51.100.7, not to the public address "
        "203.0.113.5: publish mail.example.org. A 203.0.113.5 or correct PublicAddress",
        "fail  PTR  the PTR record of 203.0.113.5 names mail.example.org, which does not "
        "resolve back to 203.0.113.5: publish mail.example.org. A 203.0.113.5"}},
      {"no PTR",
       [](World& w) { w.dns.erase(QueryType::kPTR, kReverse); },
       {"fail  PTR  203.0.113.5 has no PTR record" + fixPTR}},
      {"PTR names another host",
       [](World& w) { w.dns.set(QueryType::kPTR, kReverse, {"static-5.provider.net"}); },
       {"fail  PTR  the PTR record of 203.0.113.5 names static-5.provider.net, not "
        "mail.example.org" +
        fixPTR}},
      {"SPF include denies",
       [](World& w) {
         w.dns.set(QueryType::kTXT, "_spf.example.net", {"v=spf1 ip4:198.51.100.0/24 -all"});
       },
       {"fail  SPF  the SPF record of example.org does not allow 203.0.113.5 (fail: example.org: "
        "-all): add ip4:203.0.113.5 to it"}},
      {"no SPF record",
       [](World& w) { w.dns.set(QueryType::kTXT, kDomain, {}); },
       {"fail  SPF  example.org has no SPF record: publish example.org. 3600 IN TXT \"v=spf1 "
        "mx ip4:203.0.113.5 -all\""}},
      {"DKIM key differs",
       [](World& w) {
         w.dns.set(QueryType::kTXT, "z1._domainkey.example.org", {"v=DKIM1; k=rsa; p=OTHER"});
       },
       {"fail  DKIM  z1._domainkey.example.org publishes another key than the one signing: "
        "publish the record for z1._domainkey.example.org that zelmora-admin dns-records "
        "example.org prints"}},
      {"DKIM not published",
       [](World& w) { w.dns.erase(QueryType::kTXT, "z1._domainkey.example.org"); },
       {"fail  DKIM  z1._domainkey.example.org is not published: publish the record "
        "for z1._domainkey.example.org that zelmora-admin dns-records example.org prints"}},
      {"a rotation whose next key is not out yet, its old key withdrawn already",
       [](World& w) {
         w.domain.dns.dkim.push_back({"z2", "v=DKIM1; k=rsa; p=NEXT", true, false});
         w.domain.dns.dkim.push_back({"z0", "v=DKIM1; k=rsa; p=OLD", false, true});
       },
       {"warn  DKIM  z2._domainkey.example.org does not publish the next key yet, so the "
        "rotation cannot switch to it: publish the record for z2._domainkey.example.org that "
        "zelmora-admin dns-records example.org prints"}},
      {"no DKIM key",
       [](World& w) { w.domain.dns.dkim.clear(); },
       {"fail  DKIM  example.org signs with no DKIM key: make one with zelmora-admin dkim-keygen "
        "example.org and publish its record"}},
      {"DMARC missing",
       [](World& w) { w.dns.erase(QueryType::kTXT, "_dmarc.example.org"); },
       {"fail  DMARC  example.org has no DMARC record: publish _dmarc.example.org. 3600 IN TXT "
        "\"v=DMARC1; p=none; rua=mailto:postmaster@example.org\""}},
      {"DMARC p=none",
       [](World& w) { w.dns.set(QueryType::kTXT, "_dmarc.example.org", {"v=DMARC1; p=none"}); },
       {"warn  DMARC  the DMARC policy of example.org is p=none, so forged mail in its name is "
        "delivered: move to p=quarantine once the reports show your own mail passing"}},
      {"certificate expired",
       [](World& w) { w.server.certificates = {Certificate(kHost, kNow - kDay)}; },
       {"fail  CERT  the certificate for mail.example.org expired " +
        VTLSCertificates::TimeText(kNow - kDay) +
        ": renew it (zelmora-admin certificates shows its source)"}},
      {"certificate near expiry",
       [](World& w) { w.server.certificates = {Certificate(kHost, kNow + 5 * kDay + 60)}; },
       {"warn  CERT  the certificate for mail.example.org ends " +
        VTLSCertificates::TimeText(kNow + 5 * kDay + 60) + " (5 days): renew it now"}},
      {"certificate for another name",
       [](World& w) {
         VCertificateInfo other = Certificate("www.example.org", kNow + 60 * kDay);
         other.isDefault = true;
         w.server.certificates = {other};
       },
       {"fail  CERT  the certificate www.example.org does not name mail.example.org: get one "
        "that does (ACME does it for MailHostName)"}},
      {"listed",
       [](World& w) { w.dns.set(QueryType::kA, "5.113.0.203.zen.spamhaus.org", {"127.0.0.2"}); },
       {"fail  DNSBL  203.0.113.5 is listed on zen.spamhaus.org (127.0.0.2): find out why and "
        "ask for removal at the list's web site"}},
      {"refused from a public resolver",
       [](World& w) {
         w.dns.set(QueryType::kA, "5.113.0.203.zen.spamhaus.org", {"127.255.255.254"});
       },
       {"warn  DNSBL  cannot check from this resolver: zen.spamhaus.org refused the query "
        "(127.255.255.254); ask it through a resolver of your own (DNSServers)"}},
      {"undocumented answer",
       [](World& w) { w.dns.set(QueryType::kA, "5.113.0.203.zen.spamhaus.org", {"127.0.0.99"}); },
       {"warn  DNSBL  cannot check zen.spamhaus.org: it answered 127.0.0.99, which it does not "
        "document as listed"}},
      {"TLSA names another key",
       [](World& w) {
         w.dns.tlsaRecords[MailTLSAName(kHost)] = {{{3, 1, 1, std::vector<std::uint8_t>(32, 0xbb)}},
                                                   300};
       },
       {"fail  TLSA  _25._tcp.mail.example.org does not name the served key (key in use matches "
        "none of: 3 1 1 " +
        std::string(64, 'b') +
        "), so senders that check DANE will not "
        "deliver: publish _25._tcp.mail.example.org. TLSA 3 1 1 " +
        kHostKey}},
  };
  for (const BrokenCase& c : cases) {
    World world = HealthyWorld();
    c.breakIt(world);
    std::vector<std::string> notOK;
    for (const std::string& line : AllLines(world)) {
      if (!line.starts_with("ok ")) {
        notOK.push_back(line);
      }
    }
    EXPECT_EQ(notOK, c.expected) << c.name;
  }
}

TEST(VDoctorTest, OptionalRecordsAreCheckedOnlyWhenUsed) {
  World world = HealthyWorld();
  world.domain.dns.mtaSTSPolicyId = "abc123";
  world.domain.mtaSTSPolicy = "version: STSv1\r\n";
  world.domain.dns.tlsReportAddress = "tls@example.org";
  world.dns.set(QueryType::kTXT, "_mta-sts.example.org", {"v=STSv1; id=abc123"});
  world.dns.policy = {VDNSCheckState::kMissing, "not fetched: \"connection refused\""};
  const std::vector<std::string> lines = Texts(CheckDomainHealth(world.domain, world.dns));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "ok    MTA-STS  _mta-sts.example.org is published as proposed");
  EXPECT_EQ(lines[5],
            "fail  MTA-STS  https://mta-sts.example.org/.well-known/mta-sts.txt is missing (not "
            "fetched: \"connection refused\"): senders read the policy there; point "
            "mta-sts.example.org at this server with a certificate naming it");
  EXPECT_TRUE(lines[6].starts_with("fail  TLS-RPT  _smtp._tls.example.org is missing")) << lines[6];
}

TEST(VDoctorTest, PublishedTLSANamingTheKeyPassesAndASelfSignedCertificateWarns) {
  World world = HealthyWorld();
  std::vector<std::uint8_t> key(32, 0xaa);
  world.dns.tlsaRecords[MailTLSAName(kHost)] = {{{3, 1, 1, key}}, 300};
  world.server.certificates.front().source = VCertificateSource::kSelfSigned;
  const std::vector<std::string> lines = Texts(CheckServerHealth(world.server, world.dns));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ok    TLSA  _25._tcp.mail.example.org names the served key"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warn  CERT  the certificate for mail.example.org is self-signed: senders "
                      "that require a trusted one (MTA-STS) will not deliver; turn on ACME or "
                      "install one"),
            lines.end());
}

TEST(VDoctorTest, FailedLookupsWarnInsteadOfFailing) {
  World world = HealthyWorld();
  world.dns.fail(QueryType::kPTR, kReverse, "DNS transaction timeout");
  world.dns.fail(QueryType::kTXT, kDomain, "DNS transaction timeout");
  world.dns.fail(QueryType::kA, "5.113.0.203.zen.spamhaus.org", "DNS transaction timeout");
  std::vector<std::string> notOK;
  for (const std::string& line : AllLines(world)) {
    if (!line.starts_with("ok ")) {
      notOK.push_back(line.substr(0, line.find("  ", 6)));
    }
  }
  EXPECT_EQ(notOK, (std::vector<std::string>{"warn  PTR", "warn  DNSBL", "warn  SPF"}));
}

TEST(VDoctorTest, WithoutPublicAddressOnlyTheAddressLineWarns) {
  World world = HealthyWorld();
  world.server.publicAddress.clear();
  world.domain.dns.publicAddress.clear();
  const std::vector<std::string> lines = AllLines(world);
  EXPECT_EQ(lines.front(),
            "warn  ADDRESS  PublicAddress is not set: set it (Settings > General) to the address "
            "the Internet sees, so that the PTR, SPF and block list checks can run");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("PTR  "), std::string::npos) << line;
    EXPECT_EQ(line.find("DNSBL  "), std::string::npos) << line;
  }
}

TEST(VDoctorTest, Port25TriesTheFirstExchanger) {
  World world = HealthyWorld();
  world.dns.set(QueryType::kMX, "remote.test", {"mx1.remote.test", "mx2.remote.test"});
  EXPECT_EQ(DoctorLineText(CheckPort25("remote.test", world.dns)),
            "fail  PORT25  cannot connect to mx1.remote.test port 25 (Connection refused): the "
            "provider may block outgoing port 25; ask it to open the port, or relay through a "
            "smart host");
  world.dns.port25.insert_or_assign("mx1.remote.test", VStatus::OK());
  EXPECT_EQ(DoctorLineText(CheckPort25("remote.test", world.dns)),
            "ok    PORT25  connected to mx1.remote.test port 25");
  EXPECT_EQ(CheckPort25("nowhere.test", world.dns).status, VDoctorStatus::kWarn);
}

TEST(VDoctorTest, CertificateNamesCoverByWildcardOneLabelOnly) {
  EXPECT_TRUE(CertificateNameCovers("*.example.org", "mail.example.org"));
  EXPECT_TRUE(CertificateNameCovers("MAIL.example.org.", "mail.example.org"));
  EXPECT_FALSE(CertificateNameCovers("*.example.org", "a.mail.example.org"));
  EXPECT_FALSE(CertificateNameCovers("*.example.org", "example.org"));
}

}  // namespace

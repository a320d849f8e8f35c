#include "dns/VDNSPacket.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VIPAddress.h"
#include "dns/VDNSTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A 12-byte header with QR set and no sections, for name-decoding tests.
Bytes Header() {
  return Bytes{0, 1, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
}

TEST(VDNSPacketTest, QueryableHostNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 and dots: 255 characters; cut to the limits below.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const Case cases[] = {
      {"example.test", true},
      {"a", true},
      {"mail-1.EXAMPLE.test", true},
      {label63 + ".test", true},
      {long253, true},
      {long253 + "c", false},
      {label64 + ".test", false},
      {"", false},
      {".", false},
      {"example..test", false},
      {".example.test", false},
      {"example.test.", false},
      {"exa mple.test", true},  // SPF's "%_" makes blanks (RFC 7208 7.3)
      {"exa\tmple.test", false},
      {std::string("exa\0mple", 8), false},
      {"caf\xc3\xa9.test", false},
      {"del\x7f.test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsQueryableHostName(c.name), c.ok) << c.name;
    VResult<Bytes> query = EncodeDNSQuery(7, c.name, VDNSType::kA);
    EXPECT_EQ(query.ok(), c.ok) << c.name;
    if (!query.ok()) {
      EXPECT_EQ(query.status().text(), "bad host name") << c.name;
    }
  }
  EXPECT_EQ(long253.size(), 253u);
}

TEST(VDNSPacketTest, QueryLayout) {
  struct Case {
    std::uint16_t id;
    const char* name;
    VDNSType type;
    Bytes expected;
  };
  const Case cases[] = {
      {0x1234, "mx.ab", VDNSType::kMX, {0x12, 0x34, 0x01, 0x00, 0,   1,   0, 0, 0,  0, 0, 0,
                                        2,    'm',  'x',  2,    'a', 'b', 0, 0, 15, 0, 1}},
      {0xFFFE,
       "x",
       VDNSType::kA,
       {0xFF, 0xFE, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    VResult<Bytes> query = EncodeDNSQuery(c.id, c.name, c.type);
    ASSERT_TRUE(query.ok()) << c.name;
    EXPECT_EQ(query.value(), c.expected) << c.name;
    EXPECT_EQ(DNSMessageID(query.value()), c.id) << c.name;
  }
  EXPECT_EQ(DNSMessageID(Bytes(11, 0)), std::nullopt);
}

TEST(VDNSPacketTest, NameDecoding) {
  struct Case {
    const char* what;
    Bytes message;
    std::size_t start;
    bool ok;
    std::string name;        // when ok
    std::size_t indexAfter;  // when ok
    std::string error;       // part of the reason when not
  };
  const Bytes plain = TestWireName("mail.example.test");  // 19 bytes at 12
  // "mail" + pointer to "example.test" at offset 17.
  const Bytes compressed = Concat({Header(), plain, {4, 'm', 'a', 'i', 'l', 0xC0, 17}});
  // Two pointers pointing at each other.
  const Bytes loop = Concat({Header(), {0xC0, 14, 0xC0, 12}});
  // A chain of n pointers, each to the one before it, ending at a plain name at 12.
  auto chain = [](int n) {
    Bytes m = Concat({Header(), TestWireName("a.test")});  // 8 bytes at 12
    std::size_t previous = 12;
    for (int i = 0; i < n; ++i) {
      const std::size_t here = m.size();
      m.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
      m.push_back(static_cast<std::uint8_t>(previous & 0xFF));
      previous = here;
    }
    return std::make_pair(m, previous);
  };
  const auto [chain10, start10] = chain(10);
  const auto [chain11, start11] = chain(11);
  Bytes longName = Header();
  for (int i = 0; i < 5; ++i) {  // 5 labels of 60: 304 characters
    longName.push_back(60);
    longName.insert(longName.end(), 60, 'x');
  }
  longName.push_back(0);

  const Case cases[] = {
      {"plain", Concat({Header(), plain}), 12, true, "mail.example.test", 31, ""},
      {"root", Concat({Header(), {0}}), 12, true, "", 13, ""},
      {"compressed keeps index behind pointer", compressed, 31, true, "mail.example.test", 38, ""},
      {"pointer at start", Concat({compressed, {0xC0, 12}}), 38, true, "mail.example.test", 40, ""},
      {"ten pointers", chain10, start10, true, "a.test", start10 + 2, ""},
      {"eleven pointers", chain11, start11, false, "", 0, "too many references"},
      {"pointer loop", loop, 12, false, "", 0, "too many references"},
      {"pointer beyond end", Concat({Header(), {0xC0, 200}}), 12, false, "", 0, "scan="},
      {"pointer cut", Concat({Header(), {0xC0}}), 12, false, "", 0, "scan="},
      {"label beyond end", Concat({Header(), {5, 'a', 'b'}}), 12, false, "", 0, "scan="},
      {"label without terminator", Concat({Header(), {2, 'a', 'b'}}), 12, false, "", 0, "scan="},
      {"start beyond end", Header(), 12, false, "", 0, "scan="},
      {"name too long", longName, 12, false, "", 0, "name too long"},
      {"blank", Concat({Header(), {3, 'a', ' ', 'b', 0}}), 12, false, "", 0, "bad name byte"},
      {"control byte", Concat({Header(), {2, 'a', 1, 0}}), 12, false, "", 0, "bad name byte"},
      {"high byte", Concat({Header(), {2, 'a', 0xE9, 0}}), 12, false, "", 0, "bad name byte"},
      {"dot inside a label", Concat({Header(), {3, 'a', '.', 'b', 0}}), 12, false, "", 0,
       "bad name byte"},
      {"reserved label type", Concat({Header(), {0x41, 'a', 0}}), 12, false, "", 0, "label type"},
  };
  for (const Case& c : cases) {
    std::size_t index = c.start;
    VResult<std::string> name = DecodeDNSName(c.message, index);
    ASSERT_EQ(name.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(name.value(), c.name) << c.what;
      EXPECT_EQ(index, c.indexAfter) << c.what;
    } else {
      EXPECT_NE(name.status().text().find(c.error), std::string::npos)
          << c.what << ": " << name.status().text();
    }
  }
}

// A blank may stand in a name that was asked about (SPF's "%_") and in the owner names that
// echo it, never in a host name out of a record's data.
TEST(VDNSPacketTest, BlanksOnlyInNamesAsAsked) {
  const std::string asked = "macro%percent  space.example.test";
  VResult<Bytes> query = EncodeDNSQuery(9, asked, VDNSType::kA);
  ASSERT_TRUE(query.ok());
  const Bytes response = TestResponse(9, kTestFlagsAnswer, asked, 1, {{asked, 1, TestAData(7)}});
  EXPECT_TRUE(DNSResponseMatchesQuery(response, query.value()));
  VResult<std::vector<VDNSAddressRecord>> records = ParseDNSAddressResponse(response, 10);
  ASSERT_TRUE(records.ok()) << records.status().text();
  ASSERT_EQ(records.value().size(), 1u);
  EXPECT_EQ(records.value()[0].owner, asked);

  const Bytes blank = {3, 'a', ' ', 'b', 0};
  std::size_t index = 0;
  VResult<std::string> name = DecodeDNSName(blank, index, VDNSNameKind::kQueryName);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(), "a b");
  index = 0;
  EXPECT_FALSE(DecodeDNSName(blank, index, VDNSNameKind::kHostName).ok());
  const Bytes control = {3, 'a', 1, 'b', 0};
  index = 0;
  EXPECT_FALSE(DecodeDNSName(control, index, VDNSNameKind::kQueryName).ok());
  EXPECT_FALSE(IsQueryableHostName(std::string("a\x01") + "b.test"));
  // A PTR name with a blank is refused whole.
  const Bytes pointer = TestResponse(2, kTestFlagsAnswer, "1.2.0.192.in-addr.arpa", 12,
                                     {{"1.2.0.192.in-addr.arpa", 12, blank}});
  EXPECT_FALSE(ParseDNSPTRResponse(pointer).ok());
}

TEST(VDNSPacketTest, ResponseHeaderVerdicts) {
  struct Case {
    std::uint16_t flags;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {0x8180, nullptr},
      {0x8000, nullptr},
      {0x0180, "Bad DNS response"},
      {0x8380, "Truncated DNS response"},
      {0x0380, "Bad DNS response"},
      {0x8181, "DNR format error"},
      {0x8182, "DNS server failure"},
      {0x8183, "host name is unknown"},
      {0x8184, "DNS operation is not implemented"},
      {0x8185, "DNS operation is refused"},
      {0x8186, "DNS code 6"},
      {0x818F, "DNS code 15"},
  };
  for (const Case& c : cases) {
    const Bytes response = TestResponse(1, c.flags, "a.test", 1, {});
    VStatus status = CheckDNSResponseHeader(response);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << std::hex << c.flags;
    } else {
      ASSERT_FALSE(status.ok()) << std::hex << c.flags;
      EXPECT_EQ(status.text(), c.error) << std::hex << c.flags;
    }
  }
  EXPECT_FALSE(CheckDNSResponseHeader(Bytes{0, 1, 0x81, 0x80}).ok());
}

TEST(VDNSPacketTest, TypeNames) {
  EXPECT_EQ(DNSTypeName(1), "A");
  EXPECT_EQ(DNSTypeName(5), "CNAME");
  EXPECT_EQ(DNSTypeName(15), "MX");
  EXPECT_EQ(DNSTypeName(16), "TXT");
  EXPECT_EQ(DNSTypeName(3), "T3");
  EXPECT_EQ(DNSTypeName(28), "AAAA");
  EXPECT_EQ(DNSTypeName(29), "T29");
}

TEST(VDNSPacketTest, ResponseMustEchoTheQuery) {
  const Bytes query = EncodeDNSQuery(0x4242, "Mail.Example.Test", VDNSType::kMX).value();
  struct Case {
    const char* what;
    Bytes response;
    bool matches;
  };
  Bytes noQuestion = TestResponse(0x4242, kTestFlagsAnswer, "mail.example.test", 15, {});
  noQuestion[5] = 0;  // QDCOUNT 0
  const Case cases[] = {
      {"echo in other letter case",
       TestResponse(0x4242, kTestFlagsAnswer, "mail.example.TEST", 15, {}), true},
      {"error responses still echo", TestResponse(0x4242, 0x8183, "mail.example.test", 15, {}),
       true},
      {"other identifier", TestResponse(0x4243, kTestFlagsAnswer, "mail.example.test", 15, {}),
       false},
      {"QR clear", TestResponse(0x4242, 0x0180, "mail.example.test", 15, {}), false},
      {"other name", TestResponse(0x4242, kTestFlagsAnswer, "mail.example.tes", 15, {}), false},
      {"longer name", TestResponse(0x4242, kTestFlagsAnswer, "mail.example.test.x", 15, {}), false},
      {"other type", TestResponse(0x4242, kTestFlagsAnswer, "mail.example.test", 1, {}), false},
      {"other class", TestResponse(0x4242, kTestFlagsAnswer, "mail.example.test", 15, {}, 3),
       false},
      {"no question", noQuestion, false},
      {"header only", Bytes{0x42, 0x42, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"too short", Bytes{0x42, 0x42, 0x81}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DNSResponseMatchesQuery(c.response, query), c.matches) << c.what;
  }
}

TEST(VDNSPacketTest, AddressAnswers) {
  struct Case {
    const char* what;
    Bytes response;
    std::size_t maxAddresses;
    std::vector<std::uint32_t> addresses;  // empty: error expected
    const char* error;
  };
  const std::uint32_t a1 = 0xC0000201;  // 192.0.2.1
  const std::uint32_t a2 = 0xC0000202;
  Bytes cutRecord = TestResponse(1, kTestFlagsAnswer, "h.test", 1, {{"h.test", 1, TestAData(a1)}});
  cutRecord.resize(cutRecord.size() - 2);
  Bytes cutQuestion = TestResponse(1, kTestFlagsAnswer, "h.test", 1, {});
  cutQuestion.resize(cutQuestion.size() - 1);
  const Case cases[] = {
      {"one address",
       TestResponse(1, kTestFlagsAnswer, "h.test", 1, {{"h.test", 1, TestAData(a1)}}),
       19,
       {a1},
       nullptr},
      {"CNAME then A",
       TestResponse(1, kTestFlagsAnswer, "h.test", 1,
                    {{"h.test", 5, TestWireName("real.test")}, {"real.test", 1, TestAData(a2)}}),
       19,
       {a2},
       nullptr},
      {"two addresses in order",
       TestResponse(1, kTestFlagsAnswer, "h.test", 1,
                    {{"h.test", 1, TestAData(a2)}, {"h.test", 1, TestAData(a1)}}),
       19,
       {a2, a1},
       nullptr},
      {"cut to the caller's room",
       TestResponse(1, kTestFlagsAnswer, "h.test", 1,
                    {{"h.test", 1, TestAData(a1)}, {"h.test", 1, TestAData(a2)}}),
       1,
       {a1},
       nullptr},
      {"no answers",
       TestResponse(1, kTestFlagsAnswer, "h.test", 1, {}),
       19,
       {},
       "no DNS A-data returned"},
      {"only a CNAME",
       TestResponse(1, kTestFlagsAnswer, "h.test", 1, {{"h.test", 5, TestWireName("x.test")}}),
       19,
       {},
       "no A-data in DNS response"},
      {"short address data",
       TestResponse(1, kTestFlagsAnswer, "h.test", 1, {{"h.test", 1, {1, 2, 3}}}),
       19,
       {},
       "no A-data in DNS response"},
      {"record cut short", cutRecord, 19, {}, "bad RR format in DNS A-response"},
      {"question cut short", cutQuestion, 19, {}, "bad Q data format in DNS response"},
  };
  for (const Case& c : cases) {
    VResult<std::vector<VDNSAddressRecord>> records =
        ParseDNSAddressResponse(c.response, c.maxAddresses);
    if (c.error != nullptr) {
      ASSERT_FALSE(records.ok()) << c.what;
      EXPECT_EQ(records.status().text(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(records.ok()) << c.what << ": " << records.status().text();
    std::vector<std::uint32_t> got;
    for (const VDNSAddressRecord& record : records.value()) {
      got.push_back(record.address);
    }
    EXPECT_EQ(got, c.addresses) << c.what;
  }
}

TEST(VDNSPacketTest, MXAnswers) {
  struct Case {
    const char* what;
    Bytes response;
    std::vector<std::pair<std::uint16_t, std::string>> relays;  // empty: error expected
    const char* error;
  };
  std::vector<VTestRecord> many;
  std::vector<std::pair<std::uint16_t, std::string>> first20;
  for (int i = 0; i < 25; ++i) {
    const std::string host = "mx" + std::to_string(i) + ".test";
    many.push_back({"d.test", 15, TestMXData(static_cast<std::uint16_t>(i), host)});
    if (i < 20) {
      first20.emplace_back(static_cast<std::uint16_t>(i), host);
    }
  }
  // The exchange written as a pointer to the question name at offset 12.
  const Bytes compressedData{0, 5, 0xC0, 12};
  // RDLENGTH says 4 but the exchange name runs on past it.
  Bytes overrun = TestResponse(1, kTestFlagsAnswer, "d.test", 15,
                               {{"d.test", 15, {0, 1, 2, 'm', 'x'}}, {"d.test", 15, {0, 0}}});
  const Case cases[] = {
      {"three relays",
       TestResponse(1, kTestFlagsAnswer, "d.test", 15,
                    {{"d.test", 15, TestMXData(20, "b.test")},
                     {"d.test", 15, TestMXData(10, "a.test")},
                     {"d.test", 15, TestMXData(65535, "z.test")}}),
       {{20, "b.test"}, {10, "a.test"}, {65535, "z.test"}},
       nullptr},
      {"compressed exchange",
       TestResponse(1, kTestFlagsAnswer, "d.test", 15, {{"d.test", 15, compressedData}}),
       {{5, "d.test"}},
       nullptr},
      {"other records skipped",
       TestResponse(
           1, kTestFlagsAnswer, "d.test", 15,
           {{"d.test", 5, TestWireName("e.test")}, {"e.test", 15, TestMXData(1, "m.test")}}),
       {{1, "m.test"}},
       nullptr},
      {"the first 20 of 25", TestResponse(1, kTestFlagsAnswer, "d.test", 15, many), first20,
       nullptr},
      {"no answers",
       TestResponse(1, kTestFlagsAnswer, "d.test", 15, {}),
       {},
       "no DNS MX-data returned"},
      {"only a CNAME",
       TestResponse(1, kTestFlagsAnswer, "d.test", 15, {{"d.test", 5, TestWireName("e.test")}}),
       {},
       "no MX data in DNS response"},
      {"exchange past its data", overrun, {}, "bad MX record format"},
      {"null MX",
       TestResponse(1, kTestFlagsAnswer, "d.test", 15, {{"d.test", 15, {0, 0, 0}}}),
       {},
       tNullMXRecord},
      {"preference only",
       TestResponse(1, kTestFlagsAnswer, "d.test", 15, {{"d.test", 15, {0, 1}}}),
       {},
       "bad MX record format"},
      {"bad exchange byte",
       TestResponse(1, kTestFlagsAnswer, "d.test", 15, {{"d.test", 15, {0, 1, 2, 'a', ' ', 0}}}),
       {},
       "bad MX record format"},
  };
  for (const Case& c : cases) {
    VResult<VDNSMXAnswer> answer = ParseDNSMXResponse(c.response);
    if (c.error != nullptr) {
      ASSERT_FALSE(answer.ok()) << c.what;
      EXPECT_EQ(answer.status().text(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.status().text();
    std::vector<std::pair<std::uint16_t, std::string>> got;
    for (const dnsMXRelay& relay : answer.value().result.relays) {
      got.emplace_back(relay.priority, relay.hostName);
      EXPECT_FALSE(relay.taken) << c.what;
    }
    EXPECT_EQ(got, c.relays) << c.what;
    EXPECT_EQ(answer.value().owners.size(), got.size()) << c.what;
  }
}

TEST(VDNSPacketTest, RelaysComeOutByPreference) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint16_t, std::string>> relays;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"equal preferences keep response order", {{10, "a"}, {10, "b"}, {10, "c"}}, {"a", "b", "c"}},
      {"lowest first", {{30, "c"}, {10, "a"}, {20, "b"}}, {"a", "b", "c"}},
      {"65535 is a preference like any other",
       {{65535, "last"}, {0, "first"}, {65535, "later"}},
       {"first", "last", "later"}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    dnsMXSearchResult result;
    for (const auto& [priority, host] : c.relays) {
      result.relays.push_back({priority, false, host});
    }
    std::vector<std::string> got;
    for (std::size_t i = 0; i <= c.relays.size(); ++i) {  // one call more than entries
      if (std::optional<std::string> host = FindHighestMXRecord(result)) {
        got.push_back(*host);
      }
    }
    EXPECT_EQ(got, c.order) << c.what;
    EXPECT_EQ(FindHighestMXRecord(result), std::nullopt) << c.what;
  }
}

// Every cut of a complete response fails cleanly: no prefix is read as an answer.
TEST(VDNSPacketTest, EveryTruncationIsRefused) {
  const Bytes aResponse =
      TestResponse(9, kTestFlagsAnswer, "h.test", 1,
                   {{"h.test", 5, TestWireName("r.test")}, {"r.test", 1, TestAData(0xC0000201)}});
  const Bytes mxResponse =
      TestResponse(9, kTestFlagsAnswer, "d.test", 15,
                   {{"d.test", 15, {0, 5, 0xC0, 12}}, {"d.test", 15, TestMXData(7, "m.test")}});
  ASSERT_TRUE(ParseDNSAddressResponse(aResponse, 19).ok());
  ASSERT_TRUE(ParseDNSMXResponse(mxResponse).ok());
  for (std::size_t length = 0; length < aResponse.size(); ++length) {
    const Bytes cut(aResponse.begin(), aResponse.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(ParseDNSAddressResponse(cut, 19).ok()) << "A cut at " << length;
  }
  for (std::size_t length = 0; length < mxResponse.size(); ++length) {
    const Bytes cut(mxResponse.begin(), mxResponse.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(ParseDNSMXResponse(cut).ok()) << "MX cut at " << length;
  }
}

// Random damage must never read outside the datagram (the sanitizer build checks that) and
// any name that comes out must be printable.
TEST(VDNSPacketTest, DamagedResponsesStayInBounds) {
  const Bytes original = TestResponse(9, kTestFlagsAnswer, "d.test", 15,
                                      {{"d.test", 15, {0, 5, 0xC0, 12}},
                                       {"d.test", 15, TestMXData(7, "m.test")},
                                       {"d.test", 1, TestAData(1)}});
  std::mt19937 random(12345);  // fixed seed: the same cases on every run
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = original;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    }
    VResult<VDNSMXAnswer> mx = ParseDNSMXResponse(damaged);
    if (mx.ok()) {
      for (const dnsMXRelay& relay : mx.value().result.relays) {
        EXPECT_TRUE(IsQueryableHostName(relay.hostName) || relay.hostName.size() > 253)
            << "round " << round << ": " << relay.hostName;
      }
    }
    [[maybe_unused]] const bool parsed = ParseDNSAddressResponse(damaged, 19).ok();
  }
}

// An AAAA answer written by another implementation (dnspython 2.3: make_response with a CNAME
// to the host, its two AAAA records, and a record of a stranger name), compressed its way.
TEST(VDNSPacketTest, AAAAAnswerWrittenByDnspython) {
  const std::vector<std::uint8_t> response = {
      0x12, 0x34, 0x81, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03, 0x77, 0x77,
      0x77, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00,
      0x00, 0x1c, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00,
      0x07, 0x04, 0x6d, 0x61, 0x69, 0x6c, 0xc0, 0x10, 0xc0, 0x2e, 0x00, 0x1c, 0x00, 0x01, 0x00,
      0x00, 0x01, 0x2c, 0x00, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x26, 0xc0, 0x2e, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x01,
      0x2c, 0x00, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x25, 0x05, 0x6f, 0x74, 0x68, 0x65, 0x72, 0xc0, 0x10, 0x00, 0x1c, 0x00,
      0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x99};
  VResult<std::vector<std::uint8_t>> query =
      EncodeDNSQuery(0x1234, "www.example.test", VDNSType::kAAAA);
  ASSERT_TRUE(query.ok());
  ASSERT_TRUE(DNSResponseMatchesQuery(response, query.value()));
  ASSERT_TRUE(CheckDNSResponseHeader(response).ok());
  VResult<std::vector<VIPv6Address>> addresses = ParseDNSAddress6Response(response, 10);
  ASSERT_TRUE(addresses.ok()) << addresses.status().text();
  std::vector<std::string> texts;
  for (const VIPv6Address& address : addresses.value()) {
    texts.push_back(VIPAddress::FromIPv6(address).text());
  }
  // The CNAME's target's records in answer order; the stranger's record is not the host's.
  EXPECT_EQ(texts, (std::vector<std::string>{"2001:db8:0:1::26", "2001:db8::25"}));
  VResult<std::vector<VIPv6Address>> first = ParseDNSAddress6Response(response, 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().size(), 1u);
}

}  // namespace

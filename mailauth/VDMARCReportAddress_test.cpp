// Where reports go: the "rua" URIs with their size limits, what is skipped, and when an address
// in another organization needs its consent record.

#include "mailauth/VDMARCReportAddress.h"

#include <gtest/gtest.h>

namespace {

struct VRUACase {
  const char* rua;
  std::vector<std::pair<std::string, std::uint64_t>> addresses;  // mailbox, limit
  std::size_t skipped;
};

TEST(VDMARCReportAddressTest, ReportURIsAreReadWithTheirLimits) {
  const VRUACase cases[] = {
      {"mailto:dmarc@b.example", {{"dmarc@b.example", 0}}, 0},
      {" mailto:a@b.example , MAILTO:c@d.example ", {{"a@b.example", 0}, {"c@d.example", 0}}, 0},
      {"mailto:a@b.example!10m", {{"a@b.example", 10u << 20}}, 0},
      {"mailto:a@b.example!512", {{"a@b.example", 512}}, 0},
      {"mailto:a@b.example!2K,mailto:c@d.example!1g",
       {{"a@b.example", 2048}, {"c@d.example", 1u << 30}},
       0},
      {"mailto:a@b.example!1t", {{"a@b.example", 1ull << 40}}, 0},
      {"mailto:rua%2Bx@b.example", {{"rua+x@b.example", 0}}, 0},      // escaped
      {"mailto:a%21b@b.example!5k", {{"a!b@b.example", 5120}}, 0},    // "!" escaped
      {"mailto:a@b.example?subject=dmarc", {{"a@b.example", 0}}, 0},  // header fields ignored
      {"https://reports.b.example/dmarc, mailto:a@b.example", {{"a@b.example", 0}}, 1},
      {"mailto:a@b.example!10x", {}, 1},              // unknown unit
      {"mailto:a@b.example!", {}, 1},                 // no size
      {"mailto:a@b.example!0", {}, 1},                // no report can be that small
      {"mailto:a@b.example!99999999999999t", {}, 1},  // overflows
      {"mailto:", {}, 1},
      {"mailto:no-domain", {}, 1},
      {"mailto:a@localhost", {}, 1},  // not a domain reports can reach
      {"mailto:a b@b.example", {}, 1},
      {"mailto:a@b.example%zz", {}, 1},  // a broken escape
      {"dmarc@b.example", {}, 1},        // no scheme
      {"", {}, 0},
      {" , ,", {}, 0},
  };
  for (const VRUACase& c : cases) {
    const VDMARCReportAddresses read = ParseDMARCReportURIs(c.rua);
    std::vector<std::pair<std::string, std::uint64_t>> addresses;
    for (const VDMARCReportAddress& address : read.mailto) {
      addresses.emplace_back(address.mailbox, address.sizeLimit);
    }
    EXPECT_EQ(addresses, c.addresses) << c.rua;
    EXPECT_EQ(read.skipped.size(), c.skipped) << c.rua;
  }
}

TEST(VDMARCReportAddressTest, SkippedURIsSayWhy) {
  const VDMARCReportAddresses read = ParseDMARCReportURIs("https://x.example/r,mailto:a@b.c!7q");
  ASSERT_EQ(read.skipped.size(), 2u);
  EXPECT_EQ(read.skipped[0], "https://x.example/r: not a mailto: address");
  EXPECT_EQ(read.skipped[1], "mailto:a@b.c!7q: unreadable size limit");
}

TEST(VDMARCReportAddressTest, OnlyAnotherOrganizationNeedsConsent) {
  EXPECT_FALSE(DMARCReportNeedsConsent("b.example", "b.example"));
  EXPECT_FALSE(DMARCReportNeedsConsent("b.example", "reports.b.example"));
  EXPECT_FALSE(DMARCReportNeedsConsent("mail.b.co.uk", "b.co.uk"));
  EXPECT_TRUE(DMARCReportNeedsConsent("b.example", "vendor.example"));
  EXPECT_TRUE(DMARCReportNeedsConsent("b.co.uk", "c.co.uk"));
  EXPECT_EQ(DMARCReportConsentName("b.example", "vendor.example"),
            "b.example._report._dmarc.vendor.example");
}

TEST(VDMARCReportAddressTest, ConsentIsAVersionTagFirst) {
  EXPECT_TRUE(DMARCReportConsentGiven({"v=DMARC1"}));
  EXPECT_TRUE(DMARCReportConsentGiven({"v=spf1 -all", "v = DMARC1; rua=mailto:x@vendor.example"}));
  EXPECT_FALSE(DMARCReportConsentGiven({}));
  EXPECT_FALSE(DMARCReportConsentGiven({"v=DMARC2"}));
  EXPECT_FALSE(DMARCReportConsentGiven({"p=none; v=DMARC1"}));
  EXPECT_FALSE(DMARCReportConsentGiven({"v=DMARC10"}));
}

}  // namespace

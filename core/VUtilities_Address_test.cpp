/*
 * Tests for the IPv4 helpers. TextToIPAddress reads a dotted address from the front of a view and
 * advances the view past it. StringToIPAddress accepts a whole text. The tests also cover the two
 * writers, ScanSpaces and IsValidHostName. A failed read returns 0 and leaves the view as it was,
 * which each case checks through the remaining text.
 */
#include "core/VUtilities_Address.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Packs four parts with the first in the top byte, so Address(10, 1, 2, 3) is 0x0A010203. Parts
// belong in 0 to 255, because a larger one would spill into the neighbouring byte.
constexpr std::uint32_t Address(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(VUtilitiesAddressTest, TextToIPAddressReadsBracketsAndBlanks) {
  struct Case {
    const char* text;
    std::uint32_t address;
    const char* rest;  // unchanged text on error
  };
  // Blanks may stand around the dots, and blanks and tabs may come before the address. After a
  // closing bracket the following blank is consumed too ("] next" leaves "next"), while after a
  // bare address it stays. Reading stops after the fourth part, so "1.2.3.4.5" succeeds and leaves
  // ".5". A part above 255, an overlong, empty or negative part and a missing closing bracket all
  // fail.
  const Case cases[] = {
      {"[ 10 . 1.2.3] next", Address(10, 1, 2, 3), "next"},
      {"10.1.2.3", Address(10, 1, 2, 3), ""},
      {"  \t192.168.0.1 rest", Address(192, 168, 0, 1), " rest"},
      {"255.255.255.255", Address(255, 255, 255, 255), ""},
      {"1.2.3.4.5", Address(1, 2, 3, 4), ".5"},
      {"10.1.2.256", 0, "10.1.2.256"},
      {"10.1.2", 0, "10.1.2"},
      {"10.1..2", 0, "10.1..2"},
      {"[10.1.2.3", 0, "[10.1.2.3"},
      {"10.1.2.-3", 0, "10.1.2.-3"},
      {"a.b.c.d", 0, "a.b.c.d"},
      {"99999999999.1.1.1", 0, "99999999999.1.1.1"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    std::string_view text = c.text;
    EXPECT_EQ(TextToIPAddress(text), c.address) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

// Only blanks may follow the address. Any other trailing text, even after a closing bracket, makes
// the result 0.
TEST(VUtilitiesAddressTest, StringToIPAddressNeedsTheWholeText) {
  EXPECT_EQ(StringToIPAddress("10.1.2.3"), Address(10, 1, 2, 3));
  EXPECT_EQ(StringToIPAddress(" [10.1.2.3]  "), Address(10, 1, 2, 3));
  EXPECT_EQ(StringToIPAddress("10.1.2.3  "), Address(10, 1, 2, 3));
  EXPECT_EQ(StringToIPAddress("10.1.2.3a"), 0u);
  EXPECT_EQ(StringToIPAddress("10.1.2.3 x"), 0u);
  EXPECT_EQ(StringToIPAddress("[10.1.2.3] x"), 0u);
}

TEST(VUtilitiesAddressTest, AddressesBecomeTextsThatReadBack) {
  EXPECT_EQ(IPAddressToString(Address(192, 168, 0, 1)), "[192.168.0.1]");
  EXPECT_EQ(IPAddressToString(0), "[0.0.0.0]");
  EXPECT_EQ(IPAddressToDottedString(Address(255, 0, 10, 100)), "255.0.10.100");
  // Each address is written in both forms and read back. 0 is not in the list, since it is also
  // the failure result and could not show success.
  for (const std::uint32_t address :
       {Address(1, 2, 3, 4), Address(255, 255, 255, 255), Address(10, 0, 0, 1)}) {
    EXPECT_EQ(StringToIPAddress(IPAddressToString(address)), address);
    EXPECT_EQ(StringToIPAddress(IPAddressToDottedString(address)), address);
  }
}

TEST(VUtilitiesAddressTest, ScanSpacesSkipsBlanksAndTabs) {
  // ScanSpaces returns the first byte that is neither blank nor tab and leaves the view starting
  // at it. An all-blank text yields '\0' and an empty view.
  std::string_view text = " \t x";
  EXPECT_EQ(ScanSpaces(text), 'x');
  EXPECT_EQ(text, "x");
  text = "  ";
  EXPECT_EQ(ScanSpaces(text), '\0');
  EXPECT_TRUE(text.empty());
}

TEST(VUtilitiesAddressTest, HostNamesAreLabelsOfLettersDigitsAndHyphens) {
  // Labels hold at most 63 bytes and the whole name at most 255, not counting a final dot. name256
  // is three labels of 63, one of 62 and "c", joined by four dots, which makes it one byte too
  // long.
  const std::string label63(63, 'a');
  // Four labels of 63: 255 characters with the dots.
  const std::string name255 = label63 + "." + label63 + "." + label63 + "." + label63;
  const std::string name256 =
      label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b') + ".c";
  struct Case {
    std::string name;
    bool valid;
  };
  // Letters of either case, digits and inner hyphens pass, and an all-digit name counts as a host
  // name. The NUL case is built with an explicit length of 17 so that the byte stays inside the
  // string instead of ending it.
  const Case cases[] = {
      {"mail.example.com", true},
      {"localhost", true},
      {"MAIL-1.Example.COM", true},
      {"1.2.3.4", true},
      {"x", true},
      {"example.com.", true},  // the fully qualified form
      {label63 + ".test", true},
      {name255, true},
      {name255 + ".", true},  // the trailing dot does not count
      {name256, false},
      {label63 + "b.test", false},
      {"", false},
      {".", false},
      {"example.com..", false},
      {".example.com", false},
      {"mail..example.com", false},
      {"-mail.example.com", false},
      {"mail-.example.com", false},
      {"mail.-example.com", false},
      {"mail_1.example.com", false},
      {"mail example.com", false},
      {"mail.example.com\r\nX-Injected: 1", false},
      {"mail.example.com\n", false},
      {std::string("mail\0.example.com", 17), false},
      {"mail\"quoted\".example", false},
      {"<mail.example.com>", false},
      {"[10.0.0.1]", false},
      {"caf\xC3\xA9.example", false},
      {"mail.example.com\t", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidHostName(c.name), c.valid) << "'" << c.name << "' (" << c.name.size() << ")";
  }
}

}  // namespace

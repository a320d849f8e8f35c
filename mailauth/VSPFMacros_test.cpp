// Macro expansion against the examples of RFC 7208 section 7.4.

#include "mailauth/VSPFMacros.h"

#include <gtest/gtest.h>

#include "core/VIPAddress.h"

namespace {

// One macro-string and the name ExpandDomain must turn it into under ExampleContext.
struct Example {
  const char* macro;
  const char* expansion;
};

// The values of the RFC 7208 7.4 examples. The context only points at `client`, so the address
// must outlive it; %{p} answers a fixed name without any lookup, and localPartUsed stays null.
VSPFMacros::Context ExampleContext(const VIPAddress& client) {
  VSPFMacros::Context context;
  context.sender = "strong-bad@email.example.com";
  context.domain = "email.example.com";
  context.client = &client;
  context.helo = "mx.example.org";
  context.receiver = "mx.example.net";
  context.validatedName = [] { return std::string("mx.example.org"); };
  return context;
}

}  // namespace

// Every example goes through ExpandDomain, since none uses c, r or t. Traced: %{d2r} splits
// email.example.com into three parts, reverses them to com.example.email and keeps the rightmost
// two, example.email.
TEST(VSPFMacrosTest, ExamplesOfTheRFC) {
  VIPAddress client = *VIPAddress::Parse("192.0.2.3");
  VSPFMacros::Context context = ExampleContext(client);
  const Example kExamples[] = {
      {"%{s}", "strong-bad@email.example.com"},
      {"%{o}", "email.example.com"},
      {"%{d}", "email.example.com"},
      {"%{d4}", "email.example.com"},
      {"%{d3}", "email.example.com"},
      {"%{d2}", "example.com"},
      {"%{d1}", "com"},
      {"%{dr}", "com.example.email"},
      {"%{d2r}", "example.email"},
      {"%{l}", "strong-bad"},
      {"%{l-}", "strong.bad"},
      {"%{lr}", "strong-bad"},
      {"%{lr-}", "bad.strong"},
      {"%{l1r-}", "strong"},
      {"%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com"},
      {"%{lr-}.lp._spf.%{d2}", "bad.strong.lp._spf.example.com"},
      {"%{lr-}.lp.%{ir}.%{v}._spf.%{d2}", "bad.strong.lp.3.2.0.192.in-addr._spf.example.com"},
      {"%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}", "3.2.0.192.in-addr.strong.lp._spf.example.com"},
      {"%{d2}.trusted-domains.example.net", "example.com.trusted-domains.example.net"},
      {"%{p}.%{h}", "mx.example.org.mx.example.org"},
      {"%{S}", "strong-bad%40email.example.com"},
      {"%%%_%-", "% %20"},
  };
  for (const Example& example : kExamples) {
    VResult<std::string> expanded = VSPFMacros::ExpandDomain(example.macro, context);
    ASSERT_TRUE(expanded.ok()) << example.macro << ": " << expanded.status().text();
    EXPECT_EQ(expanded.value(), example.expansion) << example.macro;
  }
}

TEST(VSPFMacrosTest, IPv6ClientsAsNibbles) {
  // Reversed, the 32 dotted nibbles of %{i} are the run reverseName starts with; %{v} gives "ip6"
  // where reverseName ends in "ip6.arpa".
  VIPAddress client = *VIPAddress::Parse("2001:db8::cb01");
  VSPFMacros::Context context = ExampleContext(client);
  VResult<std::string> name = VSPFMacros::ExpandDomain("%{ir}.%{v}._spf.%{d2}", context);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(),
            "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com");
  // %{c} gives the address's usual text form, not nibbles, and %{r} the context's receiver.
  VResult<std::string> text = VSPFMacros::ExpandExplanation("%{c} via %{r}", context);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "2001:db8::cb01 via mx.example.net");
  EXPECT_EQ(client.reverseName(),
            "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
}

TEST(VSPFMacrosTest, LongExpansionsLoseLabelsFromTheLeft) {
  VIPAddress client = *VIPAddress::Parse("192.0.2.3");
  VSPFMacros::Context context = ExampleContext(client);
  // Each %{l} is 60 'a's, so the whole is 5 x 61 + 11 = 316 characters once the trailing dot goes.
  // ExpandDomain looks for a dot from 316 - 254 = 62 on, past the first dot at 60, and cuts at the
  // second, at 121.
  context.sender = std::string(60, 'a') + "@email.example.com";
  VResult<std::string> name =
      VSPFMacros::ExpandDomain("%{l}.%{l}.%{l}.%{l}.%{l}.example.com.", context);
  ASSERT_TRUE(name.ok());
  // Five labels of 60 and "example.com" are 316 characters: two labels go.
  std::string label(60, 'a');
  EXPECT_EQ(name.value(), label + "." + label + "." + label + ".example.com");
}

// Each text breaks one rule: a lone '%', braces unclosed or empty, the letter x, a zero-part
// transformer, 'x' or ';' read as delimiters, '%a', a space outside an explanation, and a missing
// '}'.
TEST(VSPFMacrosTest, SyntaxErrors) {
  const char* const kBad[] = {"%",      "%{",     "%{}", "%{x}", "%{d0}",
                              "%{d2x}", "%{dr;}", "%a",  "a b",  "%{d"};
  for (const char* text : kBad) {
    EXPECT_FALSE(VSPFMacros::Check(text, false).ok()) << text;
  }
  EXPECT_TRUE(VSPFMacros::Check("a b %{c}", true).ok());
  VIPAddress client = *VIPAddress::Parse("192.0.2.3");
  // c, r and t belong to explanations (7.1): elsewhere they are a syntax error, found before
  // anything is expanded.
  for (const char* explanationOnly : {"%{c}", "%{r}.example.com", "%{T}"}) {
    EXPECT_FALSE(VSPFMacros::Check(explanationOnly, false).ok()) << explanationOnly;
    EXPECT_TRUE(VSPFMacros::Check(explanationOnly, true).ok()) << explanationOnly;
    EXPECT_FALSE(VSPFMacros::ExpandDomain(explanationOnly, ExampleContext(client)).ok());
    // Only success is checked for %{T}, as it expands the current time.
    EXPECT_TRUE(VSPFMacros::ExpandExplanation(explanationOnly, ExampleContext(client)).ok());
  }
}

// A record of 60,000 bytes of "%{S}" over a 230-character local-part would expand to
// megabytes: an explanation keeps its first kExplanationMax characters (and the rest is still
// checked), a name the labels that fit in 253 characters, the same as if it had been expanded
// whole.
TEST(VSPFMacrosTest, ExpansionsStayWithinTheirLimits) {
  VIPAddress client = *VIPAddress::Parse("192.0.2.3");
  VSPFMacros::Context context = ExampleContext(client);
  const std::string local(230, 'q');
  context.sender = local + "@email.example.com";
  std::string many;
  // Each %{S} is 230 + 3 + 17 = 250 escaped characters, so 15000 of them would be 3.75 million;
  // the explanation keeps four whole ones and 24 characters of the fifth.
  for (int i = 0; i < 15000; ++i) {
    many += "%{S}";
  }
  VResult<std::string> text = VSPFMacros::ExpandExplanation(many, context);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().size(), VSPFMacros::kExplanationMax);
  EXPECT_TRUE(text.value().starts_with(local + "%40email.example.com" + local));
  // A bad macro past the cut is still found, as Scan keeps checking once the output is full.
  EXPECT_FALSE(VSPFMacros::ExpandExplanation(many + "%{x}", context).ok());

  struct Case {
    std::string spec;
    std::string whole;  // the expansion before truncation
  };
  std::string label(60, 'l');
  context.sender = label + "@email.example.com";
  Case cases[] = {
      {"", ""},
      {"%{l}.%{l}.", label + "." + label + "."},
      {"%{l}%{l}%{l}%{l}%{l}.x", std::string(300, 'l') + ".x"},
      {"%{l}%{l}%{l}%{l}%{l}", ""},  // one label of 300 characters: no name
  };
  // About 62,000 characters (429 pieces of 121, 2571 of 4), far past the 2024 at which Output cuts
  // its tail back to 506, yet the name must equal the one from the whole expansion.
  for (int i = 0; i < 3000; ++i) {
    cases[0].spec += i % 7 == 0 ? "%{l}%{l}." : "%{d1}.";
    cases[0].whole += i % 7 == 0 ? label + label + "." : "com.";
  }
  cases[0].spec += "example.com.";
  cases[0].whole += "example.com.";
  for (const Case& c : cases) {
    VResult<std::string> name = VSPFMacros::ExpandDomain(c.spec, context);
    // An empty `whole` means no name fits: one 300-character label has no dot to cut at.
    if (c.whole.empty()) {
      EXPECT_FALSE(name.ok()) << c.spec;
      continue;
    }
    std::string expected = c.whole;
    if (expected.back() == '.') {
      expected.pop_back();
    }
    // Labels are dropped from the left one at a time; case 2 thus becomes "x".
    while (expected.size() > VSPFMacros::kDomainMax) {
      expected.erase(0, expected.find('.') + 1);
    }
    ASSERT_TRUE(name.ok()) << name.status().text();
    EXPECT_EQ(name.value(), expected);
  }
}

// Whether the local-part was used decides for whom a verdict holds.
TEST(VSPFMacrosTest, NotesTheUseOfTheLocalPart) {
  VIPAddress client = *VIPAddress::Parse("192.0.2.3");
  const std::pair<const char*, bool> kSpecs[] = {
      {"%{d}", false}, {"%{o}.%{i}.%{h}", false}, {"%{l}.x.com", true}, {"%{S}.x.com", true}};
  for (const auto& [spec, uses] : kSpecs) {
    VSPFMacros::Context context = ExampleContext(client);
    // Only %{l} and %{s} set the flag: %{o} reads the sender too but does not, and %{S} counts as
    // %{s}.
    bool used = false;
    context.localPartUsed = &used;
    ASSERT_TRUE(VSPFMacros::ExpandDomain(spec, context).ok()) << spec;
    EXPECT_EQ(used, uses) << spec;
  }
}

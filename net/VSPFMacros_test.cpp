// Macro expansion against the examples of RFC 7208 section 7.4.

#include "net/VSPFMacros.h"

#include <gtest/gtest.h>

#include "core/VIPAddress.h"

namespace {

// Tests macro expansion: the RFC 7208 examples, an IPv6 client's nibbles, explanation-only
// letters, trimming of over-long domain names, and syntax errors caught by Check. Each Example
// pairs a macro-string with its expected expansion. ExampleContext gives every test the same
// sender, domain, HELO and receiver. Its %{p} function returns a fixed name, so no DNS is involved
// anywhere in these tests.
struct Example {
  const char* macro;
  const char* expansion;
};

// The context keeps a pointer to `client`, so the caller's VIPAddress must outlive every use of
// the returned context.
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

TEST(VSPFMacrosTest, ExamplesOfTheRFC) {
  // The Parse result is dereferenced unchecked; the literal must parse.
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
  // Every row is expanded as a domain-spec (explanation false), so none may use c, r or t. ASSERT
  // stops at an expansion error, and EXPECT reports a wrong value and goes on.
  for (const Example& example : kExamples) {
    VResult<std::string> expanded = VSPFMacros::Expand(example.macro, context, false);
    ASSERT_TRUE(expanded.ok()) << example.macro << ": " << expanded.status().text();
    EXPECT_EQ(expanded.value(), example.expansion) << example.macro;
  }
}

TEST(VSPFMacrosTest, IPv6ClientsAsNibbles) {
  VIPAddress client = *VIPAddress::Parse("2001:db8::cb01");
  VSPFMacros::Context context = ExampleContext(client);
  VResult<std::string> name = VSPFMacros::Expand("%{ir}.%{v}._spf.%{d2}", context, false);
  ASSERT_TRUE(name.ok());
  // The 32 nibbles of 2001:0db8:0000:...:cb01 come out in reverse order, and %{v} gives "ip6" for
  // this client.
  EXPECT_EQ(name.value(),
            "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com");
  // %{c} and %{r} are allowed here only because explanation is true.
  VResult<std::string> text = VSPFMacros::Expand("%{c} via %{r}", context, true);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "2001:db8::cb01 via mx.example.net");
  EXPECT_EQ(client.reverseName(),
            "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
}

TEST(VSPFMacrosTest, LongExpansionsLoseLabelsFromTheLeft) {
  VIPAddress client = *VIPAddress::Parse("192.0.2.3");
  VSPFMacros::Context context = ExampleContext(client);
  context.sender = std::string(60, 'a') + "@email.example.com";
  VResult<std::string> name =
      VSPFMacros::ExpandDomain("%{l}.%{l}.%{l}.%{l}.%{l}.example.com.", context);
  ASSERT_TRUE(name.ok());
  // Five labels of 60 and "example.com" are 316 characters: two labels go.
  std::string label(60, 'a');
  EXPECT_EQ(name.value(), label + "." + label + "." + label + ".example.com");
}

TEST(VSPFMacrosTest, SyntaxErrors) {
  // Each is refused: a lone '%', an unclosed or empty brace, an unknown letter, zero parts, 'x'
  // and ';' as delimiters, '%a', a space outside an explanation, and "%{d" without '}'.
  const char* const kBad[] = {"%",      "%{",     "%{}", "%{x}", "%{d0}",
                              "%{d2x}", "%{dr;}", "%a",  "a b",  "%{d"};
  for (const char* text : kBad) {
    EXPECT_FALSE(VSPFMacros::Check(text, false).ok()) << text;
  }
  EXPECT_TRUE(VSPFMacros::Check("a b %{c}", true).ok());
  VIPAddress client = *VIPAddress::Parse("192.0.2.3");
  // These letters pass the syntax check but fail at expansion unless explanation is true.
  for (const char* explanationOnly : {"%{c}", "%{r}", "%{t}"}) {
    EXPECT_FALSE(VSPFMacros::Expand(explanationOnly, ExampleContext(client), false).ok());
    EXPECT_TRUE(VSPFMacros::Expand(explanationOnly, ExampleContext(client), true).ok());
  }
}

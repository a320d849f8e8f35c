/*
 * Checks the router against a fixed rules text that the fixture loads in SetUp, with table-driven
 * routing cases through aliases, redirections, mappings, special destinations, modules and the
 * rewrite limit. The rules reader is tested on its own for accepted texts, error texts, error
 * positions and line numbers, together with wildcard matching, rewriting and the error marker.
 * Further tests cover a refused text keeping the previous rules, restoring settings and rules from
 * files, the routing page's address test, and routing while another thread replaces the rules.
 */
#include "queue/VRouter.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VFiles.h"
#include "queue/VQueueTestSupport.h"

namespace {

// The last rule has no line end, so reading must also stop at the end of the text; r1 to r9 form a
// chain of rewrites, and a and b rewrite into each other.
constexpr char kRules[] =
    "; aliases, redirections and mappings\r\n"
    "<postmaster> = admin\r\n"
    "*.old.dom = new.dom\r\n"
    "*.keep.dom = *.kept.dom\r\n"
    "spam.dom = null\r\n"
    "<*@list.dom> = *-list\r\n"
    "<a> = b\r\n"
    "<b> = a\r\n"
    "<banned> = ERROR   ; refused everywhere\r\n"
    "<fwd> = someone@far.example\r\n"
    "<r1> = r2\r\n<r2> = r3\r\n<r3> = r4\r\n<r4> = r5\r\n<r5> = r6\r\n"
    "<r6> = r7\r\n<r7> = r8\r\n<r8> = r9\r\n<r9> = r10\r\n"
    "<mod*> = x-*";

// For an error case domain holds the expected error text and local is not checked.
struct RouteCase {
  const char* address;
  VRouteResult::Kind kind;
  const char* module;  // nullptr: none
  const char* domain;  // the host, or the error text
  const char* local;
};

using Kind = VRouteResult::Kind;

class VRouterTest : public VQueueTest {
 protected:
  void SetUp() override {
    VQueueTest::SetUp();
    // A refusal here stops each fixture test before it routes anything.
    ASSERT_FALSE(Router->setRulesText(kRules).has_value());
  }
};

TEST_F(VRouterTest, RoutesThroughRulesSpecialDestinationsAndModules) {
  const RouteCase cases[] = {
      // Plain module routing, and the main domain removed before the modules see the name.
      {"<user@remote.example>", Kind::kAccepted, "SMTP", "remote.example", "user@remote.example"},
      {"user@main.example", Kind::kAccepted, "LOCAL", "user", "user"},
      {"user", Kind::kAccepted, "LOCAL", "user", "user"},
      // Aliases apply to the main domain as to names without a domain.
      {"postmaster", Kind::kAcceptedByRule, "LOCAL", "admin", "admin"},
      {"PostMaster@MAIN.example", Kind::kAcceptedByRule, "LOCAL", "admin", "admin"},
      {"fwd", Kind::kAcceptedByRule, "SMTP", "far.example", "someone@far.example"},
      // Domain redirections, with and without the wildcard in the route.
      {"x@sub.old.dom", Kind::kAcceptedByRule, "SMTP", "new.dom", "x@new.dom"},
      {"x@deep.sub.keep.dom", Kind::kAcceptedByRule, "SMTP", "deep.sub.kept.dom",
       "x@deep.sub.kept.dom"},
      // Complete-address mappings.
      {"joe@list.dom", Kind::kAcceptedByRule, "LOCAL", "joe-list", "joe-list"},
      {"mod", Kind::kAcceptedByRule, "LOCAL", "x-", "x-"},
      {"modx", Kind::kAcceptedByRule, "LOCAL", "x-x", "x-x"},
      // Special destinations: no module, the word as the domain.
      {"null", Kind::kAccepted, nullptr, "null", ""},
      {"NULL", Kind::kAccepted, nullptr, "null", ""},
      {"anyone@null", Kind::kAccepted, nullptr, "null", ""},
      {"who@spam.dom", Kind::kAccepted, nullptr, "null", ""},
      {"banned", Kind::kAccepted, nullptr, "ERROR", ""},
      {"x@error", Kind::kAccepted, nullptr, "ERROR", ""},
      // Rewrites up to the limit: r2 needs 8 rewrites, r1 would need 9.
      {"r2", Kind::kAcceptedByRule, "LOCAL", "r10", "r10"},
      {"r1", Kind::kError, nullptr, "internal loop in the Router", ""},
      {"a", Kind::kError, nullptr, "internal loop in the Router", ""},
      // Refusals.
      {"user@nodot", Kind::kError, nullptr, "failed to route the address", ""},
      {"unknown7", Kind::kError, "LOCAL", "unknown account", ""},
      {"<joe@x", Kind::kError, nullptr, "incorrect E-mail address", ""},
      {"", Kind::kError, nullptr, "incorrect E-mail address", ""},
      {"<a@@b>", Kind::kError, nullptr, "incorrect E-mail address", ""},
  };
  // The result text goes into every failure message, so a wrong kind shows the router's own
  // explanation.
  for (const RouteCase& c : cases) {
    std::string domain;
    std::string local;
    VModule* module = nullptr;
    const VRouteResult result = Router->routeAddress(c.address, domain, local, module);
    EXPECT_EQ(result.kind(), c.kind) << c.address << " -> " << result.text();
    // An empty name stands for no module on both sides.
    EXPECT_EQ(module != nullptr ? module->name() : std::string(), c.module ? c.module : "")
        << c.address;
    // Errors check only the text and that isRouterError agrees; domain and local are left
    // unchecked.
    if (c.kind == Kind::kError) {
      EXPECT_EQ(result.text(), c.domain) << c.address;
      EXPECT_TRUE(VRouter::isRouterError(result)) << c.address;
      continue;
    }
    EXPECT_EQ(domain, c.domain) << c.address;
    EXPECT_EQ(local, c.local) << c.address;
  }
}

TEST_F(VRouterTest, ModulesThatMustOwnAnAddressComeBeforeTheLastResort) {
  // "SMTP" takes dotted domains only in its final pass, so "LOCAL" would win a plain name
  // even if it came second; here the rule rewrites to a plain name and LOCAL takes it.
  std::string domain;
  std::string local;
  VModule* module = nullptr;
  const VRouteResult result =
      Router->routeAddress("postmaster@main.example", domain, local, module);
  ASSERT_EQ(result.kind(), Kind::kAcceptedByRule);
  // Compares with the fixture's local_ pointer, so the exact module object is checked rather than
  // its name.
  EXPECT_EQ(module, local_);
}

// position is the offset the reader reports, line is derived from it by RulesLineNumber, and rules
// counts the records of an accepted text.
struct RulesErrorCase {
  const char* text;
  const char* error;  // nullptr: accepted
  std::size_t position;
  int line;
  std::size_t rules;
};

TEST(VRouterRulesTest, ReadsRuleLinesAndRefusesBadOnes) {
  // The expected position 254 is where the reader cuts this run of 255 name characters, so the
  // next 'n' stands where '=' is expected.
  const std::string longName(255, 'n');
  const std::string longRule = longName + " = x\r\n";
  const RulesErrorCase cases[] = {
      {"", nullptr, 0, 1, 0},
      {"; only a comment", nullptr, 0, 1, 0},
      {"a.dom = b.dom", nullptr, 0, 1, 1},
      {"\t<p> =\tq ; note\r\n\r\n  ; more\r\nx = y\r\n", nullptr, 0, 1, 2},
      {"<p >= q\r\n", nullptr, 0, 1, 1},
      {"a = b\nc = d\r\n", "syntax error after the route address", 5, 1, 0},
      {"a = b\r\nc = d\r\n<x@y*> = z\r\n", "illegal wildcard", 19, 3, 0},
      {"x.dom = *.y.dom\r\n", "illegal wildcard", 15, 1, 0},
      {"<abc = d\r\n", "syntax error", 5, 1, 0},
      {"abc d\r\n", " '=' is missing", 4, 1, 0},
      {"a = b c\r\n", "syntax error after the route address", 6, 1, 0},
      {longRule.c_str(), " '=' is missing", 254, 1, 0},
  };
  for (const RulesErrorCase& c : cases) {
    VRouteRules rules;
    const std::optional<VRulesError> error = ReadRules(c.text, rules);
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.text << ": " << error->text;
      EXPECT_EQ(rules.size(), c.rules) << c.text;
      continue;
    }
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_EQ(error->text, c.error) << c.text;
    EXPECT_EQ(error->position, c.position) << c.text;
    EXPECT_EQ(RulesLineNumber(c.text, error->position), c.line) << c.text;
    // A refused text leaves the output list empty rather than holding the rules read before the
    // fault.
    EXPECT_TRUE(rules.empty()) << c.text;
  }
}

TEST(VRouterRulesTest, RuleKindsAndWildcardPositions) {
  VRouteRules rules;
  // The sample m*@d keeps its '*' before the '@', which the reader allows; a '*' after it is
  // refused.
  ASSERT_FALSE(ReadRules("*.a = *.b\r\n<al> = x\r\n<m*@d> = y*\r\n", rules));
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].applyTo, VRuleKind::kDomain);
  EXPECT_EQ(rules[0].wildSample, 0);
  EXPECT_EQ(rules[0].wildRoute, 0);
  EXPECT_EQ(rules[1].applyTo, VRuleKind::kAlias);
  EXPECT_EQ(rules[1].wildSample, -1);
  EXPECT_EQ(rules[2].applyTo, VRuleKind::kAddress);
  EXPECT_EQ(rules[2].sample, "m*@d");
  EXPECT_EQ(rules[2].wildRoute, 1);
}

TEST(VRouterRulesTest, WildcardMatchingAndRewriting) {
  struct Case {
    const char* text;
    const char* sample;
    const char* route;
    bool matches;
    const char* rewritten;
  };
  // Traces: a*c needs at least two characters, so ac matches with an empty '*' and rewrites to [],
  // while ab fails its suffix; old.dom has 7 characters, fewer than the 8 that *.old.dom needs.
  const Case cases[] = {
      {"Host.Dom", "host.dom", "other", true, "other"},
      {"host.dom", "host.do", "other", false, ""},
      {"a.old.dom", "*.old.dom", "*.new.dom", true, "a.new.dom"},
      {".old.dom", "*.old.dom", "*.new.dom", true, ".new.dom"},
      {"old.dom", "*.old.dom", "*.new.dom", false, ""},
      {"x.OLD.DOM", "*.old.dom", "new.dom", true, "new.dom"},
      {"list-joe", "list-*", "*-owner", true, "joe-owner"},
      {"abc", "a*c", "[*]", true, "[b]"},
      {"ac", "a*c", "[*]", true, "[]"},
      {"ab", "a*c", "[*]", false, ""},
  };
  for (const Case& c : cases) {
    const std::string_view sample = c.sample;
    // -1 means no wildcard, as the rules reader stores it; the cast value is used only when a '*'
    // exists.
    const int wildSample = static_cast<int>(sample.find('*'));
    EXPECT_EQ(CheckWithWildCard(c.text, sample,
                                sample.find('*') == std::string_view::npos ? -1 : wildSample),
              c.matches)
        << c.text << " ~ " << c.sample;
    if (!c.matches) {
      continue;
    }
    std::string text = c.text;
    const std::string_view route = c.route;
    StoreWithWildCard(
        text, route, sample, sample.find('*') == std::string_view::npos ? -1 : wildSample,
        route.find('*') == std::string_view::npos ? -1 : static_cast<int>(route.find('*')));
    EXPECT_EQ(text, c.rewritten) << c.text << " ~ " << c.sample;
  }
}

// Traced: the text has 201 characters and the sample x* matches 200 of them; 100 route characters
// plus 200 reach 300, past the limit, so the route is copied unchanged with its '*'.
TEST(VRouterRulesTest, RewriteThatWouldNotFitTakesTheRouteAsItIs) {
  std::string text = "x" + std::string(200, 'a');
  const std::string route = std::string(100, 'r') + "*";
  StoreWithWildCard(text, route, "x*", 1, 100);
  EXPECT_EQ(text, route);
}

TEST(VRouterRulesTest, ErrorMarkerGoesAtTheFault) {
  EXPECT_EQ(MarkRulesError("a = b c", 6), "a = b *ERROR*c");
  EXPECT_EQ(MarkRulesError("abc", 3), "abc*ERROR*");
  // A position past the end leaves the text unmarked.
  EXPECT_EQ(MarkRulesError("abc", 9), "abc");
}

TEST_F(VRouterTest, RefusedRulesKeepThePreviousOnes) {
  const std::size_t before = Router->ruleCount();
  const std::optional<VRulesError> error = Router->setRulesText("a = b\r\nc d\r\n");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(Router->ruleCount(), before);
  std::string shown;
  EXPECT_EQ(Router->applyRulesForm("a = b\r\nc d\r\n", shown), " '=' is missing");
  // In the refused text d sits at offset 9, where the marker is inserted.
  EXPECT_EQ(shown, "a = b\r\nc *ERROR*d\r\n");
  // The rules file is written only after a text is accepted, so it does not exist yet.
  EXPECT_FALSE(FileExists(Router->routerFileName()));
  EXPECT_EQ(Router->applyRulesForm("<x> = y\r\n", shown), "Updated");
  EXPECT_EQ(Router->ruleCount(), 1u);
  // The stored text comes back byte for byte.
  EXPECT_EQ(Router->readRulesText(), "<x> = y\r\n");
}

TEST_F(VRouterTest, RestoreReadsTheRulesEvenWhenTheSettingsFileIsBroken) {
  base_.write("Settings/Router.settings", "{ LogLevel = ");
  base_.write("Settings/Router.data", "<boss> = admin\r\n");
  VRouter router;
  // The settings file breaks off mid-value, yet the rules file is still read.
  EXPECT_FALSE(router.restoreSettings());
  EXPECT_EQ(router.ruleCount(), 1u);

  base_.write("Settings/Router.settings", "{ LogLevel = 2; }");
  EXPECT_TRUE(router.restoreSettings());
  EXPECT_EQ(router.logLevel_.load(), 2);

  // The second rule has a '*' after the '@', so this text is refused.
  base_.write("Settings/Router.data", "<boss> = admin\r\n<x@y*> = z\r\n");
  EXPECT_FALSE(router.restoreSettings());
  EXPECT_EQ(router.ruleCount(), 1u) << "a refused text keeps the rules in force";

  router.logLevel_ = 4;
  ASSERT_TRUE(router.updateSettings());
  // A fresh router reads back the level just written; an empty rules text is accepted.
  VRouter reread;
  base_.write("Settings/Router.data", "");
  EXPECT_TRUE(reread.restoreSettings());
  EXPECT_EQ(reread.logLevel_.load(), 4);
}

TEST_F(VRouterTest, AddressTestsOfTheRoutingPage) {
  EXPECT_EQ(Router->testAddress("Joe <joe@x.example>", 0),
            "Address joe at x.example, comment: Joe");
  // A ^1 inside the address is shown as it stands, so values are not expanded again.
  EXPECT_EQ(Router->testAddress("j^1oe@x.example", 0), "Address j^1oe at x.example, comment: ");
  EXPECT_EQ(Router->testAddress("@", 0), "incorrect E-mail address");
  EXPECT_EQ(Router->testAddress("user@remote.example", 1),
            "Routed to SMTP host remote.example(user@remote.example)");
  EXPECT_EQ(Router->testAddress("postmaster", 1), "Rerouted to LOCAL host admin(admin)");
  EXPECT_EQ(Router->testAddress("null", 1), "Routed to SYSTEM host null()");
  // The rejection names the module and its reason, not the address.
  EXPECT_EQ(Router->testAddress("unknown^0", 1), "Rejected with LOCAL: unknown account");
  // A rule loop is refused by the router itself, hence SYSTEM.
  EXPECT_EQ(Router->testAddress("a", 1), "Rejected with SYSTEM: internal loop in the Router");
}

TEST_F(VRouterTest, RoutingWhileTheRulesAreReplacedSeesOneListOrTheOther) {
  ASSERT_FALSE(Router->setRulesText("<boss> = first\r\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> strange{0};
  std::vector<std::thread> routers;
  for (int t = 0; t < 2; ++t) {
    // Each thread routes boss up to 2000 times; any local name other than first or second would
    // mean it saw a list being replaced.
    routers.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        std::string domain;
        std::string local;
        VModule* module = nullptr;
        const VRouteResult result = Router->routeAddress("boss", domain, local, module);
        if (local != "first" && local != "second") {
          ++strange;
        }
        (void)result;
      }
    });
  }
  // 300 replacements alternate between the two texts while the threads route.
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(Router->setRulesText(i % 2 == 0 ? "<boss> = second\r\n" : "<boss> = first\r\n"));
  }
  // Stops threads that are still looping once all replacements are done.
  stop = true;
  for (std::thread& thread : routers) {
    thread.join();
  }
  EXPECT_EQ(strange.load(), 0);
}

}  // namespace

/*
 * Tests ReadAddressList and ReadHeaderAddresses by rendering each parsed list with Shown into one
 * string and comparing it with the expected text for each input. The first table covers display
 * names, comments that become names, quoted and non-ASCII parts, source routes, empty list
 * elements and groups. The second table covers inputs where reading must stop, mark the list
 * incomplete and keep only the elements read before the fault. Further tests check a very deep
 * comment nesting and the collection of every field of one name from a header block.
 */
#include "queue/VRFC822.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/VText.h"

namespace {

// A list as one text: "name <local@domain>" or "<local>" per mailbox, "group:" and ";" for a
// group's ends, entries joined by " | ", and " INCOMPLETE" when reading stopped at a fault.
std::string Shown(const VHeaderAddressList& list) {
  std::string text;
  for (const VListedAddress& entry : list.entries) {
    // A separator goes only between entries, because nothing has been appended yet when the first
    // entry is reached.
    text += text.empty() ? "" : " | ";
    switch (entry.kind) {
      case VListedAddress::Kind::kGroupStart:
        text += entry.name + ":";
        break;
      case VListedAddress::Kind::kGroupEnd:
        text += ";";
        break;
      case VListedAddress::Kind::kMailbox:
        // The name and its blank appear only when a name was read, and "@domain" only when the
        // domain is not empty, so a bare local name such as "alice" shows as "<alice>".
        text += (entry.name.empty() ? "" : entry.name + " ") + "<" + entry.localPart +
                (entry.domain.empty() ? "" : "@" + entry.domain) + ">";
        break;
    }
  }
  // The suffix is added even when no entry was read, which is why most fault cases expect "
  // INCOMPLETE" with its leading blank.
  return list.complete ? text : text + " INCOMPLETE";
}

// One header value and the exact text Shown must produce for it.
struct ListCase {
  std::string value;
  std::string shown;
};

TEST(VRFC822HeaderAddressesTest, ReadsWhatMailReadersShow) {
  const ListCase cases[] = {
      {"Ann Example <ann@example.com>", "Ann Example <ann@example.com>"},
      {"ann@example.com", "<ann@example.com>"},
      {"ann@example.com (Ann)", "Ann <ann@example.com>"},
      {"(Ann) ann@example.com (Ex)", "Ann Ex <ann@example.com>"},
      {"\"Smith, \\\"J\\\"\" <j@x.test>", "Smith, \"J\" <j@x.test>"},
      {"John Q. Public <jqp@x.test>", "John Q. Public <jqp@x.test>"},
      {"=?UTF-8?Q?J=C3=B6rg?= <joerg@x.test>", "=?UTF-8?Q?J=C3=B6rg?= <joerg@x.test>"},
      {"J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC"
       "cher.test>",
       "J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC"
       "cher.test>"},
      // A name that looks like an address is a name; the address is the one in brackets.
      {"ceo@bank.test <x@evil.test>", "ceo@bank.test <x@evil.test>"},
      {"\"a b\"@x.test", "<\"a b\"@x.test>"},
      {"a..b.@docomo.test", "<a..b.@docomo.test>"},
      {"u @ h1 . h2.h3", "<u@h1.h2.h3>"},
      {"u(c)@(d)x.test", "c d <u@x.test>"},
      {"u@[10.0.0.1], v@[IPv6:2001:db8::1]", "<u@[10.0.0.1]> | <v@[IPv6:2001:db8::1]>"},
      {"alice", "<alice>"},
      {"Al <alice>", "Al <alice>"},
      {"\r\n\tAnn\r\n Example <ann@\r\n example.com>", "Ann Example <ann@example.com>"},
      // Nothing is folded into a local part: '%' and '!' are characters like any other.
      {"ceo%bank.test@evil.test", "<ceo%bank.test@evil.test>"},
      {"evil.test!ceo@bank.test", "<evil.test!ceo@bank.test>"},
      // A source route is dropped (RFC 5322 4.4): the address is the one after it.
      {"CEO <@evil.test:ceo@bank.test>", "CEO <ceo@bank.test>"},
      {"<@a.test,@b.test:ceo@bank.test>", "<ceo@bank.test>"},
      {"< ,@a.test, ,@ b.test : ceo@bank.test >", "<ceo@bank.test>"},
      // Empty list elements (RFC 5322 4.4) are skipped.
      {"CEO <ceo@bank.test>,", "CEO <ceo@bank.test>"},
      {", ,a@x.test,, b@y.test ,", "<a@x.test> | <b@y.test>"},
      {"", ""},
      {" (only a comment) ", ""},
      // Groups, as IMAP's ENVELOPE shows them.
      {"undisclosed-recipients:;", "undisclosed-recipients: | ;"},
      {"\"The Team\": eve@x.test, Fay <fay@y.test>;, gus@z.test",
       "The Team: | <eve@x.test> | Fay <fay@y.test> | ; | <gus@z.test>"},
      {"team: a@x.test", "team: | <a@x.test> | ;"},
  };
  for (const ListCase& c : cases) {
    // The input is streamed after a failure so the failing case can be told apart.
    EXPECT_EQ(Shown(ReadAddressList(c.value)), c.shown) << c.value;
  }
}

// Reading stops at the fault and keeps what came before; nothing is guessed from the rest.
TEST(VRFC822HeaderAddressesTest, StopsAtWhatIsNoAddressList) {
  const ListCase cases[] = {
      {"a@x.test b@y.test", " INCOMPLETE"},
      {"CEO <ceo@bank.test> <x@evil.test>", " INCOMPLETE"},
      {"ceo@bank.test@evil.test", " INCOMPLETE"},
      {"a@x.test, bad)", "<a@x.test> INCOMPLETE"},
      {"a@x.test; b@y.test", " INCOMPLETE"},
      {"<>", " INCOMPLETE"},
      {"<@evil.test>", " INCOMPLETE"},
      {"<@evil.test ceo@bank.test>", " INCOMPLETE"},
      {"<ceo@bank.test", " INCOMPLETE"},
      {"Ann Example", " INCOMPLETE"},
      {"user@host.", " INCOMPLETE"},
      {"user@.host", " INCOMPLETE"},
      {"user@a..b", " INCOMPLETE"},
      {"user@", " INCOMPLETE"},
      {"\"unclosed@x.test", " INCOMPLETE"},
      {"(unclosed a@x.test", " INCOMPLETE"},
      {"u@[a]b]", " INCOMPLETE"},
      {"u@[a\\]]", " INCOMPLETE"},
      {"us\x01r@x.test", " INCOMPLETE"},
      {std::string("u\0@x.test", 8), " INCOMPLETE"},
      {"a@x.test\r\nFrom: b@y.test", " INCOMPLETE"},
      {"a@x.test\rb", " INCOMPLETE"},
      {":;", " INCOMPLETE"},
      {"a: b: c@d.test;", "a: | ; INCOMPLETE"},
      {"g: a@x.test; junk", "g: | <a@x.test> | ; INCOMPLETE"},
      {"g: a@x.test, (", "g: | <a@x.test> | ; INCOMPLETE"},
      // Too long: refused rather than cut into another address.
      {std::string(kAddressStringMax + 1, 'a') + "@x.test", " INCOMPLETE"},
      {"u@" + std::string(kAddressStringMax + 1, 'd'), " INCOMPLETE"},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(Shown(ReadAddressList(c.value)), c.shown) << c.value;
  }
  // The boundary itself: a local part of exactly kAddressStringMax bytes is kept whole, while one
  // byte more is refused in the table above.
  const std::string longest(kAddressStringMax, 'a');
  EXPECT_EQ(Shown(ReadAddressList(longest + "@x.test")), "<" + longest + "@x.test>");
}

// A peer's deeply nested comment is read without recursion.
TEST(VRFC822HeaderAddressesTest, DeepCommentsDoNotExhaustTheStack) {
  // 200000 opening parentheses, then as many closing ones, form a single comment before the
  // address; a reader with one stack frame per nesting level would need 200000 frames.
  const std::size_t depth = 200000;
  const std::string text = std::string(depth, '(') + std::string(depth, ')') + "u@h.test";
  const VHeaderAddressList list = ReadAddressList(text);
  ASSERT_TRUE(list.complete);
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].domain, "h.test");
  // The comment text may become the display name, so only its length is bounded here, not its
  // content.
  EXPECT_LE(list.entries[0].name.size(), kDisplayNameMax);
}

TEST(VRFC822HeaderAddressesTest, EveryFieldOfTheNameInTheHeaderBlock) {
  struct Case {
    std::string block;
    std::size_t fields;
    std::string shown;
  };
  // Field names match without regard to case and with blanks before the colon, continuation lines
  // join the value, and a blank line ends the block. Names such as "From-Address" or "X-From" do
  // not count. The fields count includes a field whose value fails: "From: a b" adds no entry and
  // marks the list incomplete, yet the later field is still read. A final line without a line end
  // still counts.
  const Case cases[] = {
      {"Subject: x\r\nFrom: bob@a.test\r\n\r\nFrom: eve@b.test\r\n", 1, "<bob@a.test>"},
      {"from :  \"Bob Smith\" <bob@a.test>\r\nTo: x@y.test\r\n", 1, "Bob Smith <bob@a.test>"},
      {"From: bob@a.test (Bob),\r\n\t<carol@c.test>\r\n", 1, "Bob <bob@a.test> | <carol@c.test>"},
      {"From:\r\n  ann@a.test\nSubject: x\n", 1, "<ann@a.test>"},
      {"From: a@a.test\r\nX: y\r\nFROM: eve@e.test\r\n", 2, "<a@a.test> | <eve@e.test>"},
      {"From: a b\r\nFrom: eve@e.test\r\n", 2, "<eve@e.test> INCOMPLETE"},
      {"From-Address: eve@e.test\r\nX-From: eve@e.test\r\nReply-To: eve@e.test\r\n", 0, ""},
      {"From:\r\n", 1, ""},
      {"", 0, ""},
      {"From: ann@a.test", 1, "<ann@a.test>"},
  };
  for (const Case& c : cases) {
    const VHeaderAddresses found = ReadHeaderAddresses(c.block, tRFCFrom);
    EXPECT_EQ(found.fields, c.fields) << c.block;
    EXPECT_EQ(Shown(found.list), c.shown) << c.block;
  }
}

}  // namespace

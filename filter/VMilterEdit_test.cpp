/*
 * Checks the edit functions on fixed texts: field splitting with folds, each kind of header change
 * against one block, line-end conversion of filter text, and envelope edits through a simple line
 * maker.
 */
#include "filter/VMilterEdit.h"

#include <gtest/gtest.h>

namespace {

using Kind = VMilterReply::Kind;

// Builds a change; `text` carries the address of the envelope changes.
VMilterReply Change(Kind kind, std::uint32_t index, std::string name, std::string value,
                    std::string text = {}) {
  VMilterReply reply;
  reply.kind = kind;
  reply.index = index;
  reply.name = std::move(name);
  reply.value = std::move(value);
  reply.text = std::move(text);
  return reply;
}

// Four fields: a folded one and two named received in different case, for the matching by name.
constexpr std::string_view kBlock =
    "Received: one\r\nSubject: hi\r\nX-Folded: a\r\n\tb\r\nreceived: two\r\n\r\n";

TEST(VMilterEdit, FieldsAreSplitWithTheirFoldingAsFiltersGetThem) {
  const std::vector<VMilterHeaderField> fields = SplitMilterHeaderFields(kBlock);
  ASSERT_EQ(fields.size(), 4U);
  EXPECT_EQ(fields[2].name, "X-Folded");
  // The leading space stays and the fold's CR is dropped.
  EXPECT_EQ(fields[2].value, " a\n\tb");
  EXPECT_EQ(fields[3].name, "received");
}

TEST(VMilterEdit, HeaderChangesApplyInOrder) {
  struct Case {
    const char* what;
    std::vector<VMilterReply> changes;
    std::string expected;
  };
  // Each case starts from kBlock: index 99 clamps to the end, " 2" gets no second space, RECEIVED
  // 2 finds "received" and keeps its spelling, and Subject 3 finds no third Subject, so nothing is
  // deleted.
  const Case cases[] = {
      {"add at the end",
       {Change(Kind::kAddHeader, 0, "X-Spam", "Yes")},
       "Received: one\r\nSubject: hi\r\nX-Folded: a\r\n\tb\r\nreceived: two\r\nX-Spam: "
       "Yes\r\n\r\n"},
      {"insert at the top and past the end",
       {Change(Kind::kInsertHeader, 0, "A", "1"), Change(Kind::kInsertHeader, 99, "Z", " 2")},
       "A: 1\r\nReceived: one\r\nSubject: hi\r\nX-Folded: a\r\n\tb\r\nreceived: two\r\nZ: "
       "2\r\n\r\n"},
      {"change the second of a name, any case",
       {Change(Kind::kChangeHeader, 2, "RECEIVED", "new\n\tfolded")},
       "Received: one\r\nSubject: hi\r\nX-Folded: a\r\n\tb\r\nreceived: new\r\n\tfolded\r\n\r\n"},
      {"delete a folded field",
       {Change(Kind::kChangeHeader, 1, "X-Folded", "")},
       "Received: one\r\nSubject: hi\r\nreceived: two\r\n\r\n"},
      {"change a missing one adds it, delete a missing one does nothing",
       {Change(Kind::kChangeHeader, 1, "X-New", "v"),
        Change(Kind::kChangeHeader, 3, "Subject", "")},
       "Received: one\r\nSubject: hi\r\nX-Folded: a\r\n\tb\r\nreceived: two\r\nX-New: v\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyMilterHeaderChanges(kBlock, c.changes), c.expected) << c.what;
  }
  // An empty block still gets the ending empty line once a field is added.
  EXPECT_EQ(ApplyMilterHeaderChanges("", {Change(Kind::kAddHeader, 0, "X", "y")}), "X: y\r\n\r\n");
}

TEST(VMilterEdit, FilterTextGetsCRLFLineEnds) {
  EXPECT_EQ(MilterTextToStored("a\nb\r\nc\rd\n\n"), "a\r\nb\r\nc\r\nd\r\n\r\n");
  // Other bytes pass unchanged, and a line starting with a dot gets no stuffing.
  EXPECT_EQ(MilterTextToStored("8-bit \xfc\r\n.dot"), "8-bit \xfc\r\n.dot");
}

// The formLine passed in: the marker, a space, 36 dots, a space, the address and CR LF.
std::string Line(char marker, std::string_view address) {
  return std::string(1, marker) + " " + std::string(36, '.') + " " + std::string(address) + "\r\n";
}

TEST(VMilterEdit, EnvelopeChangesReplaceTheSenderAndEditRecipients) {
  const std::string envelope = Line('P', "<old@x>") + "O HT\r\n" + Line('R', "<a@x>") +
                               "Q rfc822;a@x\r\n" + Line('R', "<B@x>") + Line('R', "<c@x>");
  const std::vector<VMilterReply> changes = {
      Change(Kind::kChangeFrom, 0, "", "", "new@x"),
      Change(Kind::kDeleteRecipient, 0, "", "", "<a@x>"),
      Change(Kind::kDeleteRecipient, 0, "", "", "b@x"),
      Change(Kind::kAddRecipient, 0, "", "", "<d@x>"),
  };
  // The 'Q' line of <a@x> goes with it; the 'O' line and <c@x> are kept.
  EXPECT_EQ(ApplyMilterEnvelopeChanges(envelope, changes, Line),
            Line('P', "<new@x>") + "O HT\r\n" + Line('R', "<c@x>") + Line('R', "<d@x>"));
}

}  // namespace

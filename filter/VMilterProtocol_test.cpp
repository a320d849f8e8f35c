/*
 * Unit tests of the pure protocol functions: packet framing through VMilterPacketReader, the
 * encoding of each command's data, the parsing of negotiation and reply packets, and the checks
 * that decide which filter changes and reply texts may be used. Each test builds the exact bytes a
 * filter would send or expect and compares field by field, so a change to any wire layout shows up
 * here.
 */
#include "filter/VMilterProtocol.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using Kind = VMilterReply::Kind;

TEST(VMilterProtocol, PacketRoundTripsThroughTheReaderByteByByte) {
  const std::string packet = EncodeMilterPacket('L', EncodeMilterHeader("Subject", "Hi"));
  // The 11 data bytes plus the letter give length 12.
  EXPECT_EQ(packet, "\0\0\0\x0cLSubject\0Hi\0"s);
  // Two packets back to back: the reader takes only the first.
  const std::string stream = packet + EncodeMilterPacket('c', "");
  VMilterPacketReader reader;
  std::size_t used = 0;
  // Feeding one byte at a time makes the length bytes arrive across calls. feed takes nothing past
  // the packet, so used stops at its 16 bytes.
  while (!reader.complete()) {
    used += reader.feed(std::string_view(stream).substr(used, 1));
  }
  EXPECT_EQ(used, packet.size());
  EXPECT_EQ(reader.command(), 'L');
  EXPECT_EQ(reader.data(), "Subject\0Hi\0"s);
  reader.reset();
  // After reset the whole second packet arrives in one call: four length bytes plus the letter
  // 'c'.
  EXPECT_EQ(reader.feed(std::string_view(stream).substr(used)), 5U);
  EXPECT_TRUE(reader.complete());
  EXPECT_EQ(reader.command(), 'c');
}

TEST(VMilterProtocol, ImpossibleLengthsBreakTheReader) {
  // A zero length and one far above kMilterPacketMax both break the reader at the fourth byte.
  for (const std::string& bytes : {"\0\0\0\0"s, "\x7f\0\0\0c"s}) {
    VMilterPacketReader reader;
    reader.feed(bytes);
    EXPECT_TRUE(reader.broken());
    EXPECT_FALSE(reader.complete());
  }
}

TEST(VMilterProtocol, CommandsAreEncodedAsFiltersReadThem) {
  // Version 6, then 0x1FF and 0x1FFFFF as big-endian numbers.
  EXPECT_EQ(EncodeMilterNegotiation(0x1FF, 0x1FFFFF), "\0\0\0\x06\0\0\x01\xff\0\x1f\xff\xff"s);
  EXPECT_EQ(EncodeMilterConnect("mx.example", '4', 2525, "192.0.2.1"),
            "mx.example\0"
            "4\x09\xdd"
            "192.0.2.1\0"s);
  // Family 'U' ends the data: no port or address follows, whatever was passed.
  EXPECT_EQ(EncodeMilterConnect("unknown", 'U', 0, ""), "unknown\0U"s);
  // The stage letter 'M' comes first, then each name and value ended by NUL.
  EXPECT_EQ(EncodeMilterMacros(VMilterCommand::kMail, {{"i", "12"}, {"{auth_authen}", "bob"}}),
            "Mi\0"
            "12\0{auth_authen}\0bob\0"s);
  EXPECT_EQ(EncodeMilterStrings({"<a@b>", "SIZE=10"}), "<a@b>\0SIZE=10\0"s);
}

TEST(VMilterProtocol, NegotiationReadsOptionsAndMacroLists) {
  // Two macro-list entries follow the three numbers, for stage 2 and stage 5, each a big-endian
  // stage number then a NUL-ended list.
  const std::string answer = EncodeMilterNegotiation(0x03, 0x400) + "\0\0\0\x02"s +
                             "{auth_authen} i\0"s +
                             "\0\0\0\x05"
                             "j\0"s;
  const VResult<VMilterOptions> options = ParseMilterNegotiation(answer);
  ASSERT_TRUE(options.ok()) << options.status().text();
  EXPECT_EQ(options.value().actions, 0x03U);
  EXPECT_EQ(options.value().steps, 0x400U);
  EXPECT_EQ(options.value().macroLists[2], "{auth_authen} i");
  EXPECT_EQ(options.value().macroLists[5], "j");
  EXPECT_FALSE(options.value().macroLists[0]);
  // Refused in turn: data too short for the actions number, version 7 above kMilterVersion, stage
  // 9 past kMilterStages, and a list without its NUL.
  for (const std::string& bad : {"\0\0\0\x06\0\0"s, "\0\0\0\x07\0\0\0\0\0\0\0\0"s,
                                 EncodeMilterNegotiation(0, 0) + "\0\0\0\x09x\0"s,
                                 EncodeMilterNegotiation(0, 0) + "\0\0\0\x01no end"s}) {
    EXPECT_FALSE(ParseMilterNegotiation(bad).ok()) << bad.size();
  }
}

TEST(VMilterProtocol, RepliesAndChangesAreParsed) {
  struct Case {
    char command;
    std::string data;
    Kind kind;
    std::uint32_t index;
    std::string name, value, text;
  };
  // Each case lists every field of the expected reply, so a parser that fills a field it should
  // leave empty fails too. The body case holds a NUL and a 0xFF byte to show that body data is
  // taken raw.
  const Case cases[] = {
      {'a', "", Kind::kAccept, 0, "", "", ""},
      {'c', "", Kind::kContinue, 0, "", "", ""},
      {'r', "", Kind::kReject, 0, "", "", ""},
      {'t', "", Kind::kTempFail, 0, "", "", ""},
      {'d', "", Kind::kDiscard, 0, "", "", ""},
      {'s', "", Kind::kSkip, 0, "", "", ""},
      {'p', "", Kind::kProgress, 0, "", "", ""},
      {'y', "554 5.7.1 Gtube pattern\0"s, Kind::kReplyCode, 0, "", "", "554 5.7.1 Gtube pattern"},
      {'q', "virus\0"s, Kind::kQuarantine, 0, "", "", "virus"},
      {'h', "X-Spam\0Yes\0"s, Kind::kAddHeader, 0, "X-Spam", "Yes", ""},
      {'i', "\0\0\0\x01X-First\0one\n\ttwo\0"s, Kind::kInsertHeader, 1, "X-First", "one\n\ttwo",
       ""},
      {'m', "\0\0\0\x02Subject\0\0"s, Kind::kChangeHeader, 2, "Subject", "", ""},
      {'e', "<new@example.org>\0"s, Kind::kChangeFrom, 0, "", "", "<new@example.org>"},
      {'e', "<new@example.org>\0SIZE=5\0"s, Kind::kChangeFrom, 0, "", "SIZE=5",
       "<new@example.org>"},
      {'+', "<add@example.org>\0"s, Kind::kAddRecipient, 0, "", "", "<add@example.org>"},
      {'2', "<add@example.org>\0NOTIFY=NEVER\0"s, Kind::kAddRecipient, 0, "", "NOTIFY=NEVER",
       "<add@example.org>"},
      {'-', "<old@example.org>\0"s, Kind::kDeleteRecipient, 0, "", "", "<old@example.org>"},
      {'b', "new\r\nbody\0\xff"s, Kind::kReplaceBody, 0, "", "new\r\nbody\0\xff"s, ""},
  };
  for (const Case& c : cases) {
    const VResult<VMilterReply> reply = ParseMilterReply(c.command, c.data);
    ASSERT_TRUE(reply.ok()) << c.command << ": " << reply.status().text();
    EXPECT_EQ(reply.value().kind, c.kind) << c.command;
    EXPECT_EQ(reply.value().index, c.index) << c.command;
    EXPECT_EQ(reply.value().name, c.name) << c.command;
    EXPECT_EQ(reply.value().value, c.value) << c.command;
    EXPECT_EQ(reply.value().text, c.text) << c.command;
  }
}

TEST(VMilterProtocol, MalformedRepliesAreRefused) {
  // Each case breaks one rule: an unknown letter, data after a data-less reply, a non-refusal
  // code, no NUL, a short code, differing codes, a bare LF, a missing value, an empty name, a
  // three-byte index, bytes after the value, an empty address, and strings without NUL.
  const std::pair<char, std::string> cases[] = {
      {'x', ""},
      {'a', "junk"},
      {'y', "250 fine\0"s},                // not a refusal
      {'y', "554 no NUL"},                 // unterminated
      {'y', "55 short\0"s},                // no code
      {'y', "554-first\r\n550 other\0"s},  // codes differ
      {'y', "554 a\nb\0"s},                // bare LF
      {'h', "NoValue\0"s},
      {'h', "\0empty name\0"s},
      {'i', "\0\0\x01"s},  // short index
      {'m', "\0\0\0\x01Subject\0v\0extra"s},
      {'+', "\0"s},
      {'-', "<a@b>"},
      {'q', "reason"},
  };
  for (const auto& [command, data] : cases) {
    EXPECT_FALSE(ParseMilterReply(command, data).ok()) << command << " " << data;
  }
  // A multi-line reply with matching codes and a bare three-digit code are both usable texts.
  EXPECT_TRUE(IsMilterReplyText("451-4.7.1 first\r\n451 4.7.1 last"));
  EXPECT_TRUE(IsMilterReplyText("550"));
}

// A filter's header change is stored as it comes, so every name and line end in it must keep
// the header block whole: a fold is taken, any other line end or a name outside RFC 5322
// ftext would start a field of the filter's choice or end the block early.
TEST(VMilterProtocol, ChangesThatWouldBreakTheHeaderAreRefused) {
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    bool allowed;
  };
  const Case cases[] = {
      {"plain", "X-Spam", "Yes", true},
      {"empty value", "X-Empty", "", true},
      {"folded with LF", "X-Spamd-Result", "default: False\n\tSYMBOL(1.0)", true},
      {"folded with CR LF", "X-Multi", "one\r\n two\r\n\tthree", true},
      {"folded at once", "X-Late", "\n\tvalue", true},
      {"8-bit value", "X-Name", "J\xc3\xbcrgen", true},
      {"a second From field", "X-Note", "a\r\nFrom: <ceo@bank.test>", false},
      {"a field after a bare LF", "X-Note", "a\nFrom: <ceo@bank.test>", false},
      {"a bare CR", "X-Note", "a\rFrom: <ceo@bank.test>", false},
      {"a CR at the end", "X-Note", "a\r", false},
      {"a line end at the end", "X-Note", "a\n", false},
      {"an early end of header", "X-Note", "a\r\n\r\nnew body", false},
      {"a line of blanks", "X-Note", "a\n \n\tb", false},
      {"a fold of blanks at the end", "X-Note", "a\r\n\t", false},
      {"a colon in the name", "From: <ceo@bank.test>\r\nX", "y", false},
      {"a blank in the name", "X Spam", "y", false},
      {"a control in the name", "X\x7f", "y", false},
      {"an 8-bit name", "X-\xc3\xa4", "y", false},
      {"no name", "", "y", false},
  };
  // Each case is checked for all three header kinds, since CheckMilterChange treats them alike.
  for (const Case& c : cases) {
    for (const Kind kind : {Kind::kAddHeader, Kind::kInsertHeader, Kind::kChangeHeader}) {
      VMilterReply change;
      change.kind = kind;
      change.name = c.name;
      change.value = c.value;
      EXPECT_EQ(CheckMilterChange(change).ok(), c.allowed) << c.what;
    }
  }
  // Envelope addresses: a control character would reach the envelope lines.
  for (const Kind kind : {Kind::kChangeFrom, Kind::kAddRecipient, Kind::kDeleteRecipient}) {
    VMilterReply change;
    change.kind = kind;
    // An address free of control characters passes for every envelope kind.
    change.text = "<a@example.org>";
    EXPECT_TRUE(CheckMilterChange(change).ok());
    // The CR LF inside this address is a control character, so all three envelope kinds refuse it.
    change.text = "<a@example.org>\r\nR <b@example.org>";
    EXPECT_FALSE(CheckMilterChange(change).ok());
  }
  // A body is any bytes; what it costs counts its record too, so empty changes add up.
  VMilterReply body;
  body.kind = Kind::kReplaceBody;
  body.value = "line\r\n\r\n\0\xff"s;
  // The body passes despite its CR LF, NUL and 0xFF bytes, since only header and envelope kinds
  // are checked.
  EXPECT_TRUE(CheckMilterChange(body).ok());
  EXPECT_GT(MilterChangeCost(body), body.value.size());
  // A default reply with no texts still costs the size of its record.
  EXPECT_GT(MilterChangeCost(VMilterReply{}), 0U);
}

}  // namespace

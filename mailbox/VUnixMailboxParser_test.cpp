/*
 * Tests VUnixMailboxParser by feeding it mailbox files in pieces and comparing the message table
 * it builds with one FileBuilder works out while writing the file. Each case is parsed whole,
 * split in two at every offset, and byte by byte, so the parser must give the same table wherever
 * its input breaks. Further tests check the notes for a damaged separator and a wrong UID
 * sequence, 200000-byte lines fed in fixed chunk sizes, and a separator whose flags and extension
 * lie about 100000 bytes after its start.
 */
#include "mailbox/VUnixMailboxParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailbox/VUnixMailboxFormat.h"

namespace {

// Builds a mailbox file and, independently of the parser, the table it should give.
class FileBuilder {
 public:
  // lineEnd ends every separator line and forms the empty line between messages, so "\n" builds an
  // LF-only file; message texts keep whatever line ends the caller gives.
  explicit FileBuilder(std::string lineEnd = "\r\n") : eol_(std::move(lineEnd)) {}

  // A well-formed separator carrying these values, then the text.
  FileBuilder& message(std::int32_t uid, messageFlags flags, std::uint32_t date,
                       const std::string& text, std::int32_t expectedUID = 0) {
    messageElement element;
    element.theID = uid;
    element.flags = flags;
    element.internalDate = date;
    // Composed as a first separator, so no empty line comes with it; add() writes that line
    // itself, and the last two bytes are dropped so eol_ can end the line instead.
    std::string line = ComposeUnixSeparator(element, true, "<s@x.example>");
    line.resize(line.size() - 2);
    // The file carries uid, but the table holds what the parser should assign: in the out-of-order
    // case the second 10 is expected as 11 and the 4 as 12, one past the UID before each.
    element.theID = expectedUID != 0 ? expectedUID : uid;
    return add(line, text, element, true);
  }
  // A separator line without a readable tail: the message gets `expectedUID`, no flags
  // and no date.
  FileBuilder& damaged(const std::string& line, const std::string& text, std::int32_t expectedUID) {
    messageElement element;
    element.theID = expectedUID;
    // With readable false, add() expects kNoFlagsOffset, and the default-constructed element
    // stands for no flags and no date.
    return add(line, text, element, false);
  }
  // Bytes that end the file without a line end.
  FileBuilder& unterminated(const std::string& bytes) {
    file_ += bytes;
    // Extends the last message to the new end, so a message must have been added before; empty
    // bytes change nothing.
    expected_.back().messageEnd = file_.size();
    return *this;
  }

  const std::string& file() const { return file_; }
  const std::vector<messageElement>& expected() const { return expected_; }

 private:
  FileBuilder& add(const std::string& line, const std::string& text, messageElement element,
                   bool readable) {
    if (!file_.empty()) {
      file_ += eol_;  // the empty line between two messages
    }
    // The empty line written just above belongs to no message: the previous messageEnd was taken
    // before it and this separatorBeg after it.
    element.separatorBeg = file_.size();
    file_ += line + eol_;
    element.messageBeg = file_.size();
    // Counted back from the separator's line end, so the eol_ length matters: the flags end at
    // messageBeg - 2 after CR LF but at messageBeg - 1 in an LF-only file.
    element.flagsOffset =
        readable ? element.messageBeg - eol_.size() - kFlagsBeforeLineEnd : kNoFlagsOffset;
    file_ += text;
    element.messageEnd = file_.size();
    expected_.push_back(element);
    return *this;
  }

  std::string eol_;
  std::string file_;
  std::vector<messageElement> expected_;
};

// lastUID and invented are what lastUID() and inventedUIDs() must return after finish().
struct ParseCase {
  std::string name;
  FileBuilder built;
  std::int32_t lastUID;
  bool invented;
};

// NotesNameTheDamage takes entries 4 and 5 by position, so new cases belong at the end.
std::vector<ParseCase> Cases() {
  std::vector<ParseCase> cases;
  cases.push_back({"empty file", FileBuilder(), 0, false});
  cases.push_back({"three messages",
                   FileBuilder()
                       .message(1, kSeen, 889106829, "Subject: a\r\n\r\nbody\r\n")
                       .message(5, kAnswered | kDraft, 1709210096, "x\r\n")
                       .message(6, 0, 0, "y\r\nz\r\n"),
                   6, false});
  cases.push_back({"LF-only file written by another program",
                   FileBuilder("\n")
                       .message(3, kFlagged, 889106829, "a\n\nb\n")
                       .message(4, 0, 1709210096, "c\n"),
                   4, false});
  cases.push_back(
      {"no line end at the end of the file",
       FileBuilder().message(1, 0, 0, "a\r\n").message(2, 0, 0, "b\r\n").unterminated("last line"),
       2, false});
  // The damaged message is expected as 8, one past the 7 before it, and inventedUIDs() must report
  // it.
  cases.push_back({"damaged separator between good ones",
                   FileBuilder()
                       .message(7, kSeen, 889106829, "a\r\n")
                       .damaged("From someone Thu Mar 05 14:07:09 1998", "b\r\n", 8)
                       .message(9, kSeen, 889106829, "c\r\n"),
                   9, true});
  cases.push_back({"UIDs out of order are renumbered",
                   FileBuilder()
                       .message(10, 0, 0, "a\r\n")
                       .message(10, 0, 0, "b\r\n", 11)
                       .message(4, kSeen, 0, "c\r\n", 12)
                       .message(13, 0, 0, "d\r\n"),
                   13, true});
  // None of these lines is an unescaped From line after an empty line, and the table keeps all of
  // them in message 1.
  cases.push_back(
      {"From lines that do not separate",
       FileBuilder()
           .message(1, 0, 0, "From the start\r\nx\r\nFrom after text\r\n\r\n>From esc\r\n")
           .message(2, 0, 0, "y\r\n"),
       2, false});
  // A file that does not start with a separator still yields a message at offset 0, numbered 1,
  // with inventedUIDs() set.
  cases.push_back(
      {"first line of the file is no separator",
       FileBuilder().damaged("Received: by somebody", "a\r\n", 1).message(2, 0, 0, "b\r\n"), 2,
       true});
  cases.push_back({"file ending with a separator line",
                   FileBuilder().message(1, 0, 0, "").unterminated(""), 1, false});
  cases.push_back(
      {"empty texts", FileBuilder().message(1, 0, 0, "").message(2, 0, 0, ""), 2, false});
  return cases;
}

void ExpectTable(const std::vector<messageElement>& got, const std::vector<messageElement>& want,
                 const std::string& how) {
  // On a size mismatch the ASSERT returns from this function, so the loop never indexes past
  // either table; modSeq, keywords and extOffset are not compared here.
  ASSERT_EQ(got.size(), want.size()) << how;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].theID, want[i].theID) << how << " message " << i;
    EXPECT_EQ(got[i].flags, want[i].flags) << how << " message " << i;
    EXPECT_EQ(got[i].internalDate, want[i].internalDate) << how << " message " << i;
    EXPECT_EQ(got[i].separatorBeg, want[i].separatorBeg) << how << " message " << i;
    EXPECT_EQ(got[i].messageBeg, want[i].messageBeg) << how << " message " << i;
    EXPECT_EQ(got[i].messageEnd, want[i].messageEnd) << how << " message " << i;
    EXPECT_EQ(got[i].flagsOffset, want[i].flagsOffset) << how << " message " << i;
  }
}

void ParseAndCheck(const ParseCase& c, const std::vector<std::string_view>& pieces,
                   const std::string& how) {
  VUnixMailboxParser parser;
  for (std::string_view piece : pieces) {
    parser.feed(piece);
  }
  parser.finish();
  const std::string label = c.name + " (" + how + ")";
  ExpectTable(parser.messages(), c.built.expected(), label);
  EXPECT_EQ(parser.lastUID(), c.lastUID) << label;
  EXPECT_EQ(parser.inventedUIDs(), c.invented) << label;
}

TEST(VUnixMailboxParserTest, FilesSplitAtEveryOffset) {
  for (const ParseCase& c : Cases()) {
    const std::string_view file = c.built.file();
    ParseAndCheck(c, {file}, "whole");
    // Every split leaves both pieces non-empty; for the empty file neither loop runs and finish()
    // gets no input at all.
    for (std::size_t split = 1; split < file.size(); ++split) {
      ParseAndCheck(c, {file.substr(0, split), file.substr(split)},
                    "split at " + std::to_string(split));
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < file.size(); ++i) {
      bytes.push_back(file.substr(i, 1));
    }
    ParseAndCheck(c, bytes, "bytewise");
  }
}

TEST(VUnixMailboxParserTest, NotesNameTheDamage) {
  const ParseCase damaged = Cases()[4];
  VUnixMailboxParser parser;
  parser.feed(damaged.built.file());
  parser.finish();
  ASSERT_EQ(parser.notes().size(), 1u);
  EXPECT_EQ(parser.notes()[0].kind, VParseNote::Kind::kSeparatorDamaged);
  // Index 1 is the damaged message, the second in the file.
  EXPECT_EQ(parser.notes()[0].index, 1);
  EXPECT_EQ(parser.notes()[0].linePrefix, "From someone Thu Mar 05 14:07:09 1998");

  const ParseCase renumbered = Cases()[5];
  VUnixMailboxParser second;
  second.feed(renumbered.built.file());
  second.finish();
  ASSERT_EQ(second.notes().size(), 2u);
  // This note is for the 4 read after UID 11 was given; the first note, for the repeated 10, is
  // not checked.
  EXPECT_EQ(second.notes()[1].kind, VParseNote::Kind::kWrongUIDSequence);
  EXPECT_EQ(second.notes()[1].uidRead, 4);
  EXPECT_EQ(second.notes()[1].lastUID, 11);
}

TEST(VUnixMailboxParserTest, LinesOfAnyLengthInAnyChunks) {
  const std::string longLine(200000, 'q');
  FileBuilder built;
  built.message(1, kSeen, 889106829, "a\r\n" + longLine + "\r\n")
      .message(2, 0, 0, longLine + "\r\n\r\n>From " + longLine + "\r\n")
      .message(3, kDraft, 0, "end\r\n");
  const ParseCase c{"long lines", built, 3, false};
  const std::string_view file = c.built.file();
  // Chunks from one byte up to 65536 bytes, all shorter than the 200000-byte lines; substr clamps,
  // so the last piece may be shorter.
  for (const std::size_t chunk : {1u, 7u, 4096u, 65536u}) {
    std::vector<std::string_view> pieces;
    for (std::size_t pos = 0; pos < file.size(); pos += chunk) {
      pieces.push_back(file.substr(pos, chunk));
    }
    ParseAndCheck(c, pieces, "chunks of " + std::to_string(chunk));
  }
}

TEST(VUnixMailboxParserTest, SeparatorWithLongReturnPathSpanningChunks) {
  FileBuilder built;
  messageElement element;
  element.theID = 77;
  element.flags = kAnswered;
  element.internalDate = 889106829;
  element.modSeq = 12345;
  element.keywords = 0x21;
  // The 100000-byte return path puts the flags and extension fields about a hundred 999-byte feeds
  // after the separator's start.
  std::string line = ComposeUnixSeparator(element, true, "<" + std::string(100000, 'r') + ">");
  line.resize(line.size() - 2);
  built.message(1, 0, 0, "a\r\n");
  // A separator whose tail lies far from its start is still read by counting back.
  std::string file = built.file() + "\r\n" + line + "\r\nbody\r\n";
  VUnixMailboxParser parser;
  const std::string_view view = file;
  for (std::size_t pos = 0; pos < view.size(); pos += 999) {
    parser.feed(view.substr(pos, 999));
  }
  parser.finish();
  ASSERT_EQ(parser.messages().size(), 2u);
  EXPECT_EQ(parser.messages()[1].theID, 77);
  EXPECT_EQ(parser.messages()[1].flags, kAnswered);
  EXPECT_EQ(parser.messages()[1].internalDate, 889106829u);
  // flagsOffset must point into the file itself, at the flags field written for kAnswered.
  EXPECT_EQ(file.substr(parser.messages()[1].flagsOffset, 8), "_A______");
  EXPECT_EQ(file.substr(parser.messages()[1].messageBeg), "body\r\n");
  EXPECT_EQ(parser.messages()[1].modSeq, 12345u);
  EXPECT_EQ(parser.messages()[1].keywords, 0x21u);
  // This checks what ExpectTable skips: the extension's values and its offset, against a freshly
  // formatted extension.
  EXPECT_EQ(file.substr(parser.messages()[1].extOffset, kSeparatorExtLength),
            FormatSeparatorExt(12345, 0x21));
}

}  // namespace

/*
 * Runs decodeRFCInput against a scripted session over a real connection. Receive sends the wire
 * text, normally followed by a NEXT command line. It runs the decoder into a MemorySink and then
 * reads one more command line, which shows where the decoder stopped. MatchesStored compares the
 * stored text with an expected text in which the generated Date and Message-ID lines are
 * placeholders. Every DataCase runs at several read sizes, so line ends and the end line fall
 * across refill boundaries. Further tests cover the byte limit, a sink that fails, and a
 * connection lost before the end line.
 */
#include "net/VStream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VServer.h"
#include "net/VNetTestHarness.h"
#include "net/VRFCTextSink.h"
#include "queue/VRFC822.h"

namespace {

using nettest::ScriptedStream;
using nettest::SendAll;
using nettest::SessionRunner;

// Every MemorySink reports this as messageNumber(), and MatchesStored builds the expected
// Message-ID from the same value, so the two always agree.
constexpr std::uint64_t kMessageNumber = 4711;

// Collects stored text in a string; failAfter models a sink that refuses writes once the stored
// total would exceed that many bytes.
class MemorySink : public VRFCTextSink {
 public:
  explicit MemorySink(std::size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  bool writeBuffer(const void* bytes, std::size_t length) override {
    // A write that would cross the bound is refused whole and nothing of it is appended: with
    // failAfter 100 and 90 bytes stored, a 20-byte write returns false.
    if (text.size() + length > failAfter_)
      return false;
    text.append(static_cast<const char*>(bytes), length);
    return true;
  }
  std::uint64_t messageNumber() const override { return kMessageNumber; }
  std::string text;

 private:
  std::size_t failAfter_;
};

// What a session saw: the reception's result, the stored text, and the next command line
// (which shows that the whole message, and nothing more, was consumed).
struct Received {
  VRFCInputResult result = VRFCInputResult::kInputEnded;
  std::string stored;
  std::string nextLine;
};

// readSize goes to SessionRunner as the size of each read. A limit of 0 means no byte limit in
// VRFCTextWriter. With closeAfter the client closes instead of sending NEXT, so the decoder meets
// the end of input.
Received Receive(const std::string& wire, std::size_t readSize, std::uint64_t limit = 0,
                 std::size_t failAfter = SIZE_MAX, bool closeAfter = false) {
  Received got;
  SessionRunner run(
      [&](ScriptedStream& s) {
        MemorySink sink(failAfter);
        got.result = s.decodeRFCInput(sink, limit);
        got.stored = sink.text;
        // NEXT is read here only if the decoder consumed exactly up to and including the end line;
        // anything left over or over-read shows up as a different line.
        if (s.readResponse(10))
          got.nextLine = std::string(s.responseLine());
      },
      readSize);
  EXPECT_TRUE(SendAll(run.client(), wire + (closeAfter ? "" : "NEXT\r\n")));
  if (closeAfter)
    run.client().close();
  EXPECT_TRUE(run.finish());
  return got;
}

// Expected texts use "{DATE}" for the generated Date line and "{ID}" for the generated
// Message-ID line; the Date line is checked by reading its date back.
::testing::AssertionResult MatchesStored(const std::string& expected, const std::string& actual) {
  std::string want = expected;
  const std::string id = ComposeMessageIDHeader(kMessageNumber, ServerDomainName);
  // The search restarts from the beginning after each replacement, so every {ID} is replaced; 4 is
  // the placeholder's length.
  for (std::size_t at; (at = want.find("{ID}")) != std::string::npos;)
    want.replace(at, 4, id);
  std::string have = actual;
  // Only the first {DATE} is handled; the generated line holds the current time, so it is checked
  // by parsing it rather than by comparing text.
  const std::size_t date = want.find("{DATE}");
  if (date != std::string::npos) {
    // The stored text must equal the expected text up to the placeholder, and a Date line must
    // start exactly there.
    if (have.compare(0, date, want, 0, date) != 0 || have.compare(date, 6, "Date: ") != 0) {
      return ::testing::AssertionFailure() << "no Date line where expected in\n" << have;
    }
    const std::size_t end = have.find("\r\n", date);
    // The value between the 6 characters of "Date: " and the line's CR LF must parse; a result of
    // 0 is treated as unreadable.
    if (end == std::string::npos ||
        ReadRFCDateFromBuffer(have.substr(date + 6, end - date - 6)) == 0) {
      return ::testing::AssertionFailure() << "unreadable Date line in\n" << have;
    }
    // The whole Date line, CR LF included, turns back into the placeholder, so the rest of the
    // text is compared byte for byte.
    have.replace(date, end + 2 - date, "{DATE}");
  }
  if (have != want) {
    return ::testing::AssertionFailure() << "stored\n" << have << "\nexpected\n" << want;
  }
  return ::testing::AssertionSuccess();
}

// Both required headers are present, so cases built on this head get no generated lines.
constexpr char kHead[] = "Date: Thu, 5 Mar 1998 14:07:09 +0300\r\nMessage-ID: <a@b>\r\n";

struct DataCase {
  const char* name;
  std::string wire;    // after the DATA command, up to and including the end line
  std::string stored;  // with {DATE} and {ID} placeholders
};

std::vector<DataCase> DataCases() {
  const std::string head = kHead;
  // With pieceMax 1022 this fills exactly one piece. In the first case "..y" is then a
  // continuation piece and keeps both dots. In the second case the CR LF ends an empty
  // continuation piece, so the following "." still needs CR LF before it and ends the message.
  const std::string piece(1022, 'x');  // a line buffer of 1024 stores pieces of 1022 bytes
  // In "cr cr lf" the first CR is lone because a CR follows it, so it is stored as a line end and
  // an empty line follows. The "." after that line's CR LF then ends the message.
  return {
      {"plain", head + "\r\nbody\r\n.\r\n", head + "\r\nbody\r\n"},
      {"dot unstuffing", head + "\r\n..\r\n..x\r\n.y\r\n.\r\n", head + "\r\n.\r\n.x\r\ny\r\n"},
      {"bare lf stored as crlf", head + "\r\na\nb\r\n.\r\n", head + "\r\na\r\nb\r\n"},
      {"dot after bare lf is data", head + "\r\na\n.\r\nb\r\n.\r\n", head + "\r\na\r\n.\r\nb\r\n"},
      {"dot ended by bare lf is data", head + "\r\na\r\n.\nb\r\n.\r\n",
       head + "\r\na\r\n.\r\nb\r\n"},
      {"smuggled message stays data",
       head + "\r\nhi\n.\r\nMAIL FROM:<x@y>\r\nRCPT TO:<v@w>\r\nDATA\r\nevil\r\n.\r\n",
       head + "\r\nhi\r\n.\r\nMAIL FROM:<x@y>\r\nRCPT TO:<v@w>\r\nDATA\r\nevil\r\n"},
      {"cr cr lf", head + "\r\na\r\r\n.\r\n", head + "\r\na\r\n\r\n"},
      {"dot after lone cr is data", head + "\r\na\r\n\r.\r\nb\r\n.\r\n",
       head + "\r\na\r\n\r\n.\r\nb\r\n"},
      {"dot after two lone crs is data", head + "\r\na\r\n\r\r.\r\nb\r\n.\r\n",
       head + "\r\na\r\n\r\n\r\n.\r\nb\r\n"},
      {"dot ended by lone cr is data", head + "\r\na\r\n.\r\r\nb\r\n.\r\n",
       head + "\r\na\r\n.\r\n\r\nb\r\n"},
      {"dot between bare lfs is data", head + "\r\na\n.\nb\r\n.\r\n", head + "\r\na\r\n.\r\nb\r\n"},
      {"lone cr kept as a line end, no unstuffing after it", head + "\r\nx\ry\r..z\r\n.\r\n",
       head + "\r\nx\r\ny\r\n..z\r\n"},
      {"message smuggled after a lone cr stays data",
       head + "\r\nhi\r\n\r.\r\nMAIL FROM:<x@y>\r\nRCPT TO:<v@w>\r\nDATA\r\nevil\r\n.\r\n",
       head + "\r\nhi\r\n\r\n.\r\nMAIL FROM:<x@y>\r\nRCPT TO:<v@w>\r\nDATA\r\nevil\r\n"},
      {"missing date and id", "Subject: s\r\nTo: t\r\n\r\nbody\r\n.\r\n",
       "Subject: s\r\nTo: t\r\n{DATE}{ID}\r\nbody\r\n"},
      {"headers ended by a line without colon", "Subject: s\r\nno colon here\r\n.\r\n",
       "Subject: s\r\n{DATE}{ID}\r\nno colon here\r\n"},
      {"folded header does not end headers", "Subject: s\r\n  more\r\n\r\nb\r\n.\r\n",
       "Subject: s\r\n  more\r\n{DATE}{ID}\r\nb\r\n"},
      {"lookalike keys do not count",
       "X-Date: 1\r\nDate-Received: 2\r\nMessage-Idx: 3\r\n\r\n.\r\n",
       "X-Date: 1\r\nDate-Received: 2\r\nMessage-Idx: 3\r\n{DATE}{ID}\r\n"},
      {"only the id missing", "date : Thu, 5 Mar 1998 14:07:09 +0300\r\n\r\nb\r\n.\r\n",
       "date : Thu, 5 Mar 1998 14:07:09 +0300\r\n{ID}\r\nb\r\n"},
      {"only the date missing", "Message-Id: <q@r>\r\n\r\n.\r\n",
       "Message-Id: <q@r>\r\n{DATE}\r\n"},
      {"empty message", ".\r\n", "{DATE}{ID}"},
      {"headers only", "Subject: s\r\n.\r\n", "Subject: s\r\n{DATE}{ID}"},
      {"long line in pieces", head + "\r\n" + piece + "..y\r\n.\r\n",
       head + "\r\n" + piece + "..y\r\n"},
      {"long line then dot line", head + "\r\n" + piece + "\r\n.\r\n",
       head + "\r\n" + piece + "\r\n"},
  };
}

// Read size 1 makes every byte its own refill, so the CR and LF of a line end arrive apart and
// nextInputByte refills between them.
TEST(VStreamRFCTextTest, ReceivesDataAtEverySplit) {
  for (const std::size_t readSize :
       {std::size_t{1}, std::size_t{2}, std::size_t{5}, VStream::kDefaultReadBufferSize}) {
    for (const DataCase& c : DataCases()) {
      const Received got = Receive(c.wire, readSize);
      EXPECT_EQ(got.result, VRFCInputResult::kComplete) << c.name << " read size " << readSize;
      EXPECT_TRUE(MatchesStored(c.stored, got.stored)) << c.name << " read size " << readSize;
      EXPECT_EQ(got.nextLine, "NEXT") << c.name << " read size " << readSize;
    }
  }
}

// The body is 10000 bytes against a limit of 1000. The writer stops storing at the first write
// that would cross the limit, yet the decoder reads on through the end line, so NEXT is still the
// next command.
TEST(VStreamRFCTextTest, SizeLimitStopsStoringButReadsToTheEnd) {
  const std::string body(10000, 'b');
  const std::string wire = std::string(kHead) + "\r\n" + body + "\r\n.\r\n";
  const Received over = Receive(wire, 4096, 1000);
  EXPECT_EQ(over.result, VRFCInputResult::kTooLarge);
  EXPECT_LE(over.stored.size(), 1000u);
  EXPECT_EQ(over.nextLine, "NEXT");

  // A limit of exactly the stored size fits, because the writer refuses only when the total would
  // exceed the limit.
  const std::string exact = std::string(kHead) + "\r\n" + body + "\r\n";
  const Received fits = Receive(wire, 4096, exact.size());
  EXPECT_EQ(fits.result, VRFCInputResult::kComplete);
  EXPECT_EQ(fits.stored, exact);
}

TEST(VStreamRFCTextTest, WriteFailureIsReportedAfterTheEndLine) {
  const std::string wire = std::string(kHead) + "\r\n" + std::string(5000, 'b') + "\r\n.\r\n";
  // The sink refuses any write past 100 bytes; the writer only records the failure, so reading
  // continues to the end line and NEXT is read afterwards.
  const Received got = Receive(wire, 4096, 0, 100);
  EXPECT_EQ(got.result, VRFCInputResult::kWriteFailed);
  EXPECT_EQ(got.nextLine, "NEXT");
}

TEST(VStreamRFCTextTest, ConnectionLossBeforeTheEndLine) {
  // The input stops without an end line: after a body line, after a dot that followed a bare LF
  // (so it is data), and after a dot with no line end at all.
  for (const std::string& wire :
       {std::string(kHead) + "\r\nbody\r\n", std::string("a\n.\r\n"), std::string("x\r\n.")}) {
    // closeAfter makes the client close instead of sending NEXT, so nextInputByte fails and the
    // decoder returns kInputEnded.
    const Received got = Receive(wire, 4096, 0, SIZE_MAX, true);
    EXPECT_EQ(got.result, VRFCInputResult::kInputEnded) << wire;
  }
}

}  // namespace

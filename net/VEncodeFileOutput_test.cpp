/*
 * Tests the dot-stuffing encoder the way a sender drives it. The stored text is cut in two at
 * every position and written into destinations as small as two bytes, with the end-of-line state,
 * the in-body flag and the line budget carried across every call. The expected wire text is
 * checked for plain lines, bare CR and LF line ends, dot stuffing and line budgets. A last test
 * sends the result through the receiving decoder to show the stored text comes back unchanged and
 * reception stops at the terminator.
 */
#include "net/VEncodeFileOutput.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/VNetTestHarness.h"
#include "net/VRFCTextSink.h"

namespace {

// Encodes `source` in calls that see it split at `split` and a destination of `room` bytes,
// as a caller refilling both buffers would.
std::string Encode(const std::string& source, std::size_t split, std::size_t room,
                   bool* inBody = nullptr, int* lineBudget = nullptr) {
  std::string wire;
  // The state outlives both parts, so a CR at the end of the first part and an LF at the start of
  // the second still make one line end.
  int state = kEncodeLineStart;
  std::vector<char> destination(room);
  for (const std::string_view part :
       {std::string_view(source).substr(0, split), std::string_view(source).substr(split)}) {
    // Each part is its own source with its own position, as a refilled read buffer would be.
    std::size_t position = 0;
    // The cap of 100000 calls keeps an encoder that makes no progress from hanging the test.
    for (int calls = 0; position < part.size() && calls < 100000; ++calls) {
      const std::size_t put =
          EncodeFileOutput(part, position, destination.data(), room, state, inBody, lineBudget);
      wire.append(destination.data(), put);
      if (put == 0)
        break;  // the budget is spent
    }
  }
  return wire;
}

struct EncodeCase {
  const char* name;
  std::string stored;
  std::string wire;
};

TEST(EncodeFileOutputTest, EncodesAtEverySplitAndDestinationSize) {
  // In "a\rb\r\r\n." the first CR becomes CR LF, and b, not being an LF, starts the next line. The
  // second CR ends that line, and the third starts and ends an empty one whose LF is skipped. The
  // final dot, at a line start, is doubled.
  const std::vector<EncodeCase> cases = {
      {"crlf lines", "a: b\r\n\r\nbody\r\n", "a: b\r\n\r\nbody\r\n"},
      {"dot stuffing", ".\r\n..x\r\nmid.dle\r\n.", "..\r\n...x\r\nmid.dle\r\n.."},
      {"bare lf is a line end", "a\nb\n.c\n", "a\r\nb\r\n..c\r\n"},
      {"bare cr keeps the next byte", "a\rb\r\r\n.", "a\r\nb\r\n\r\n.."},
      {"no final line end", "tail", "tail"},
      {"empty", "", ""},
  };
  for (const EncodeCase& c : cases) {
    // Every split from 0 (all in the second part) to the full size (all in the first) is tried. A
    // room of 2 is the least the encoder writes into, since one byte may become two; 3 and 5 cut
    // the copied runs at uneven points.
    for (std::size_t split = 0; split <= c.stored.size(); ++split) {
      for (const std::size_t room :
           {std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{4096}}) {
        EXPECT_EQ(Encode(c.stored, split, room), c.wire)
            << c.name << " split " << split << " room " << room;
      }
    }
  }
}

TEST(EncodeFileOutputTest, LineBudgetCountsFromTheEndOfTheHeaders) {
  // Budget 1 sends only the headers and the empty line after them, since that empty line is the
  // first counted one. Budget 3 adds l1 and l2, and budget 0 sends nothing.
  const std::string stored = "A: 1\r\nB: 2\r\n\r\nl1\r\nl2\r\nl3\r\n";
  struct BudgetCase {
    int budget;
    std::string wire;
  };
  const std::vector<BudgetCase> cases = {
      {0, ""},
      {1, "A: 1\r\nB: 2\r\n\r\n"},
      {3, "A: 1\r\nB: 2\r\n\r\nl1\r\nl2\r\n"},
      {10, stored},
  };
  for (const BudgetCase& c : cases) {
    for (std::size_t split = 0; split <= stored.size(); ++split) {
      bool inBody = false;
      int budget = c.budget;
      EXPECT_EQ(Encode(stored, split, 7, &inBody, &budget), c.wire)
          << "budget " << c.budget << " split " << split;
    }
  }
  // Without the in-body flag every line counts.
  int budget = 2;
  // A budget of 2 stops right after the CR LF of "B: 2".
  EXPECT_EQ(Encode(stored, 0, 64, nullptr, &budget), "A: 1\r\nB: 2\r\n");
}

// Collects in memory what the decoder delivers; writeBuffer never reports a failure.
class MemorySink : public VRFCTextSink {
 public:
  bool writeBuffer(const void* bytes, std::size_t length) override {
    text.append(static_cast<const char*>(bytes), length);
    return true;
  }
  std::uint64_t messageNumber() const override { return 1; }
  std::string text;
};

// Stored text sent with EncodeFileOutput and received with decodeRFCInput comes back as it
// was, whatever lines that look like the end of the transfer it holds.
TEST(EncodeFileOutputTest, RoundTripThroughReception) {
  const std::string head = "Date: Thu, 5 Mar 1998 14:07:09 +0300\r\nMessage-ID: <a@b>\r\n\r\n";
  const std::vector<std::string> bodies = {
      "plain\r\n",
      ".\r\n",
      "..\r\n.x\r\n",
      "a\r\n.\r\nMAIL FROM:<x@y>\r\n.\r\n",
      std::string(3000, 'z') + "\r\n." + std::string(2000, 'q') + "\r\n",
  };
  for (const std::string& body : bodies) {
    const std::string stored = head + body;
    // The text is split mid-message and encoded through a 100-byte destination, so the 3000-byte
    // line crosses many calls. The terminator and a following NEXT line are appended as the peer
    // would send them.
    std::string wire = Encode(stored, stored.size() / 2, 100) + ".\r\nNEXT\r\n";
    std::string received;
    std::string next;
    VRFCInputResult result = VRFCInputResult::kInputEnded;
    {
      nettest::SessionRunner run([&](nettest::ScriptedStream& s) {
        MemorySink sink;
        result = s.decodeRFCInput(sink);
        received = sink.text;
        // Reading one more line after decoding shows that reception stopped at the terminator and
        // left NEXT to be read.
        if (s.readResponse(10))
          next = std::string(s.responseLine());
      });
      ASSERT_TRUE(nettest::SendAll(run.client(), wire));
      ASSERT_TRUE(run.finish());
    }
    EXPECT_EQ(result, VRFCInputResult::kComplete) << body;
    EXPECT_EQ(received, stored) << body;
    EXPECT_EQ(next, "NEXT") << body;
  }
}

}  // namespace

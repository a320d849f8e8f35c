/*
 * Tests VStream through scripted sessions: line reading with refills at every offset, time-outs,
 * the line length bound and the hiding of secrets in the input log. It checks that writing
 * delivers large blocks and gives up on a peer that stops reading. It covers how the dispatcher
 * handles an exception in one job, and its log tags. It also runs the command-line scanner on
 * lines loaded without a connection. SessionRunner runs the session function while the test drives
 * the client side through run.client(), and finish() is asserted once the client is done.
 */
#include "net/VStream.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/VNetTestHarness.h"

namespace {

using nettest::CapturingLog;
using nettest::ReceiveLine;
using nettest::ScriptedStream;
using nettest::SendAll;
using nettest::SessionRunner;

// ---- Line reading ---------------------------------------------------------------------------

struct LineCase {
  const char* name;
  std::string input;               // what the client sends
  std::vector<std::string> lines;  // what readResponse returns, in order
};

// "cr inside" shows that a CR not followed by LF is dropped from a command line, so "a\rb" reads
// as "ab", unlike message text, where decodeRFCInput keeps it as a line end.
std::vector<LineCase> LineCases() {
  return {
      {"crlf", "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n", {"MAIL FROM:<a@b>", "RCPT TO:<c@d>"}},
      {"bare lf", "one\ntwo\n", {"one", "two"}},
      {"cr cr lf", "abc\r\r\n", {"abc"}},
      {"cr inside", "a\rb\r\n", {"ab"}},
      {"empty lines", "\r\n\n", {"", ""}},
      {"5000 bytes", std::string(5000, 'x') + "\r\n", {std::string(5000, 'x')}},
  };
}

// Every case with input buffers of several sizes, so that lines are split at every offset.
TEST(VStreamTest, ReadResponseSplitsLinesAtAnyRefill) {
  for (const std::size_t readSize : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                     VStream::kDefaultReadBufferSize}) {
    for (const LineCase& c : LineCases()) {
      std::vector<std::string> got;
      std::size_t bufferSize = 0;
      SessionRunner run(
          [&](ScriptedStream& s) {
            // Reads only as many lines as expected and stops at the first failure, so a missing
            // line shows up as a shorter result.
            for (std::size_t i = 0; i < c.lines.size() && s.readResponse(10); ++i) {
              got.emplace_back(s.responseLine());
            }
            bufferSize = s.respBufferSize();
          },
          readSize);
      ASSERT_TRUE(run.posted());
      ASSERT_TRUE(SendAll(run.client(), c.input));
      ASSERT_TRUE(run.finish()) << c.name;
      EXPECT_EQ(got, c.lines) << c.name << " read size " << readSize;
      if (std::string_view(c.name) == "5000 bytes") {
        // A 5000-byte line does not fit the default buffer; doubling until the line fits ends at
        // 8192.
        EXPECT_EQ(bufferSize, 8192u) << "the line buffer grows by doubling";
      }
    }
  }
}

TEST(VStreamTest, ReadResponseFailsOnTimeOutAndPeerClose) {
  std::vector<int> results;  // 1 line read, 0 failed
  std::vector<std::string> lines;
  std::atomic<bool> timedOut{false};
  SessionRunner run([&](ScriptedStream& s) {
    // A time-out of 0 fails at once because nothing has been sent; timedOut then lets the client
    // send, so the second call reads the late line.
    results.push_back(s.readResponse(0));  // nothing sent yet: time-out
    timedOut = true;
    results.push_back(s.readResponse(10));
    lines.emplace_back(s.responseLine());
    // After the client has closed, the third read returns 0.
    results.push_back(s.readResponse(10));  // the client closes
  });
  ASSERT_TRUE(nettest::WaitUntil([&] { return timedOut.load(); }));
  ASSERT_TRUE(SendAll(run.client(), "late\r\n"));
  run.client().close();
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(results, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(lines, std::vector<std::string>{"late"});
}

// A line longer than kMaxRespBufferSize fails to read and sets lineTooLong, and the buffer never
// grows past the maximum; the session can still answer on the same connection.
TEST(VStreamTest, OverlongLineIsRefusedWithBoundedBuffer) {
  bool read = true;
  bool tooLong = false;
  std::size_t bufferSize = 0;
  SessionRunner run([&](ScriptedStream& s) {
    read = s.readResponse(10);
    tooLong = s.lineTooLong();
    bufferSize = s.respBufferSize();
    if (tooLong)
      s.writeData("500 line too long\r\n", 10);
  });
  const std::string huge(VStream::kMaxRespBufferSize + 100, 'a');
  ASSERT_TRUE(SendAll(run.client(), huge + "\r\n"));
  EXPECT_EQ(ReceiveLine(run.client()), "500 line too long\r\n");
  ASSERT_TRUE(run.finish());
  EXPECT_FALSE(read);
  EXPECT_TRUE(tooLong);
  EXPECT_LE(bufferSize, VStream::kMaxRespBufferSize);
}

TEST(VStreamTest, SensitiveLineIsLoggedWithoutItsSecret) {
  CapturingLog capture;
  SessionRunner run([&](ScriptedStream& s) {
    s.readResponse(10);  // logged in full
    // With 2, the logged line keeps the tag and the command word, as the expected log lines show;
    // the mark covers only the next line.
    s.markNextLineSensitive(2);
    s.readResponse(10);  // tag and command word only
    s.readResponse(10);  // in full again
  });
  ASSERT_TRUE(SendAll(run.client(), "a1 CAPABILITY\r\na2 LOGIN joe s3cret\r\nPASS again\r\n"));
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(capture.contains("Input: %p|a1 CAPABILITY"));
  EXPECT_TRUE(capture.contains("Input: %p ***|a2 LOGIN"));
  EXPECT_TRUE(capture.contains("Input: %p|PASS again"));
  EXPECT_FALSE(capture.contains("s3cret"));
  EXPECT_FALSE(capture.contains("joe"));
}

// A mark for one command only: other commands are logged whole, that one without its secret.
TEST(VStreamTest, SensitiveMarkForOneCommandSparesTheOthers) {
  CapturingLog capture;
  SessionRunner run([&](ScriptedStream& s) {
    for (int line = 0; line < 3; ++line) {
      // The mark applies only when the line starts with AUTH as a whole word, in any case. "auth
      // PLAIN ..." keeps two words, while "AUTHX whole" and the MAIL line are logged in full.
      s.markNextLineSensitiveIf("AUTH", 2);
      s.readResponse(10);
    }
  });
  ASSERT_TRUE(SendAll(run.client(),
                      "MAIL FROM:<a@b.example> SIZE=10\r\nauth PLAIN AGFsaWNlAHNlY3JldA==\r\n"
                      "AUTHX whole\r\n"));
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(capture.contains("Input: %p|MAIL FROM:<a@b.example> SIZE=10"));
  EXPECT_TRUE(capture.contains("Input: %p ***|auth PLAIN"));
  EXPECT_TRUE(capture.contains("Input: %p|AUTHX whole"));
  EXPECT_FALSE(capture.contains("AGFsaWNlAHNlY3JldA=="));
}

// After a refused exchange of secrets: a line that is no command is hidden whole, a command
// is logged whole, and a line of the marked command keeps its first words.
TEST(VStreamTest, LinesAfterARefusedExchangeAreHiddenUnlessCommands) {
  static constexpr std::string_view kCommands[] = {"NOOP", "AUTH"};
  CapturingLog capture;
  SessionRunner run([&](ScriptedStream& s) {
    for (int line = 0; line < 4; ++line) {
      s.markNextLineSensitiveIf("AUTH", 2);
      // This works together with the AUTH mark. A line that starts with none of kCommands is
      // hidden entirely and a listed command is logged whole. An AUTH line keeps its first two
      // words, and NOOPX is not NOOP, so it is hidden.
      s.markNextLineSensitiveUnless(kCommands);
      s.readResponse(10);
    }
    s.readResponse(10);  // no mark: whole
  });
  ASSERT_TRUE(SendAll(run.client(),
                      "c2VjcmV0\r\nnoop\r\nAUTH LOGIN dXNlcg==\r\nNOOPX b64\r\nbGFzdA==\r\n"));
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(capture.contains("Input: %p ***|"));
  EXPECT_TRUE(capture.contains("Input: %p|noop"));
  EXPECT_TRUE(capture.contains("Input: %p ***|AUTH LOGIN"));
  EXPECT_TRUE(capture.contains("Input: %p|bGFzdA=="));
  EXPECT_FALSE(capture.contains("c2VjcmV0"));
  EXPECT_FALSE(capture.contains("dXNlcg=="));
  EXPECT_FALSE(capture.contains("NOOPX"));
}

// A peer that trickles a line byte by byte still has only until the deadline.
TEST(VStreamTest, ADeadlineHoldsForTheWholeLine) {
  bool read = true;
  bool timedOut = false;
  SessionRunner run([&](ScriptedStream& s) {
    // The deadline covers the whole line: eight bytes sent 100 ms apart need about 800 ms, beyond
    // the 300 ms allowed, so the read fails and reports readTimedOut.
    read = s.readResponseUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    timedOut = s.readTimedOut();
  });
  // Each byte would renew a per-read time-out; the session ends mid-way, so later sends may
  // fail.
  for (int i = 0; i < 8; ++i) {
    (void)SendAll(run.client(), "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(run.finish());
  EXPECT_FALSE(read);
  EXPECT_TRUE(timedOut);
}

// ---- Writing --------------------------------------------------------------------------------

TEST(VStreamTest, WriteDataSendsEveryByteOfALargeBlock) {
  // A repeating alphabet pattern, so a lost, duplicated or reordered chunk makes the final
  // comparison fail.
  std::string block(8 * 1024 * 1024, 0);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>('a' + i % 26);
  bool sent = false;
  SessionRunner run([&](ScriptedStream& s) { sent = s.writeData(block, 30); });
  const std::string received = nettest::ReceiveAll(run.client(), 30);
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received == block) << "received " << received.size() << " of " << block.size();
}

TEST(VStreamTest, WriteDataGivesUpOnAPeerThatStopsReading) {
  bool sent = true;
  SessionRunner run([&](ScriptedStream& s) {
    // A 64 MiB block, a 1-second time-out and a client that never reads: writeData must return
    // false rather than wait forever.
    const std::string block(64 * 1024 * 1024, 'x');  // more than the socket buffers hold
    sent = s.writeData(block, 1);
  });
  ASSERT_TRUE(run.finish());  // the client never reads
  EXPECT_FALSE(sent);
}

// ---- Life cycle -----------------------------------------------------------------------------

TEST(VStreamTest, ExceptionEndsOnlyItsJob) {
  CapturingLog capture;
  VModule module("TEST");
  std::atomic<int> jobs{0};
  // Each job gets a new ScriptedStream: the first one throws, and the second writes its log tag.
  VStreamDispatch dispatcher(&module, [&] {
    return std::make_unique<ScriptedStream>([&](ScriptedStream& s) {
      if (jobs.fetch_add(1) == 0)
        throw std::runtime_error("broken session");
      s.writeData("220 " + s.logTag() + "\r\n", 10);
    });
  });
  // Only one stream at a time, so the second job can start only after the first has ended.
  dispatcher.setMaxStreams(1);
  for (int round = 0; round < 2; ++round) {
    auto [client, server] = nettest::LoopbackPair();
    ASSERT_TRUE(
        dispatcher.putJobSocket(std::move(server), VIPAddress::FromIPv4(kLoopbackIPAddress)));
    if (round == 0) {
      // The connection of the job that threw is closed, so the client reads nothing before end of
      // stream.
      EXPECT_EQ(nettest::ReceiveAll(client), "") << "the failed job's connection is closed";
    } else {
      EXPECT_EQ(ReceiveLine(client), "220 TEST-00002\r\n");
    }
    ASSERT_TRUE(nettest::WaitUntil([&] { return dispatcher.busyCount() == 0; }));
  }
  // The exception ended only its own job: the same single thread went on to serve the second.
  EXPECT_EQ(dispatcher.threadCount(), 1) << "the same thread served both jobs";
  // The log line for the exception carries the first job's tag and the peer address.
  EXPECT_TRUE(capture.contains("TEST-00001|[127.0.0.1]|3|exception raised"));
  dispatcher.close();
}

TEST(VStreamTest, LogTagCarriesSymbolAndJobNumber) {
  VModule module("AVeryLongModuleNameThatIsCut");
  VStreamDispatch dispatcher(&module, [] {
    return std::make_unique<ScriptedStream>(
        [](ScriptedStream& s) { s.writeData(s.logTag() + "\r\n", 10); },
        VStream::kDefaultReadBufferSize, VStream::kDefaultRespBufferSize, 'Q');
  });
  dispatcher.setMaxStreams(1);
  auto [client, server] = nettest::LoopbackPair();
  ASSERT_TRUE(dispatcher.putJobSocket(std::move(server), VIPAddress::FromIPv4(kLoopbackIPAddress)));
  // The module name is cut to 22 characters, followed by the stream's symbol Q and the five-digit
  // job number.
  EXPECT_EQ(ReceiveLine(client),
            "AVeryLongModuleNameTha"
            "Q-00001\r\n");
  dispatcher.close();
}

// ---- Scanner --------------------------------------------------------------------------------

// One scanner step on a line: the operation, its argument, and what it should give.
struct ScanCase {
  std::string line;
  char op;             // 'k' checkKey, 'n' checkKeyNoSpace, 's' checkSymbol, 'w' word, '#' number
  std::string arg;     // keyword or symbol
  std::string result;  // "1"/"0" for checks, the word, or the number
  std::string rest;    // restOfResponse() afterwards
};

TEST(VStreamTest, ScannerTable) {
  const std::string longWord(100, 'w');
  // A failed check may have skipped leading blanks; the loop below strips them before comparing
  // the rest.
  const std::vector<ScanCase> cases = {
      {"MAILFROM:x", 'k', "MAIL", "0", "MAILFROM:x"},
      {"mail from:x", 'k', "MAIL", "1", "from:x"},
      {"  MAIL\t FROM", 'k', "mail", "1", "FROM"},
      {"MAIL", 'k', "MAIL", "1", ""},
      {"MAI", 'k', "MAIL", "0", "MAI"},
      {"FROM:<a>", 'k', "FROM:", "1", "<a>"},
      {"from:  <a>", 'k', "FROM:", "1", "<a>"},
      {"MAILFROM:x", 'n', "MAIL", "1", "FROM:x"},
      {"BODY= 8BIT", 'n', "body=", "1", " 8BIT"},
      {"  <x>", 's', "<", "1", "x>"},
      {"x>", 's', "<", "0", "x>"},
      {"", 's', "<", "0", ""},
      {"  user@host rest", 'w', "", "user@host", " rest"},
      {longWord + " next", 'w', "", longWord.substr(0, 63), " next"},
      {"   ", 'w', "", "", ""},
      {"  123abc", '#', "", "123", "abc"},
      {"abc", '#', "", "0", "abc"},
      {"-5", '#', "", "0", "-5"},
      {"99999999999 x", '#', "", "4294967295", " x"},
  };
  for (const ScanCase& c : cases) {
    // A stream with no connection: loadLine supplies the line that the scanner methods read.
    ScriptedStream s(nullptr);
    s.loadLine(c.line);
    std::string result;
    switch (c.op) {
      case 'k':
        result = s.checkKey(c.arg) ? "1" : "0";
        break;
      case 'n':
        result = s.checkKeyNoSpace(c.arg) ? "1" : "0";
        break;
      case 's':
        result = s.checkSymbol(c.arg[0]) ? "1" : "0";
        break;
      case 'w':
        s.readStringFromResponse(result);
        break;
      default:
        result = std::to_string(s.readNumberFromResponse());
        break;
    }
    EXPECT_EQ(result, c.result) << "line '" << c.line << "' op " << c.op << " " << c.arg;
    // A failed check may only have skipped blanks.
    std::string_view rest = s.restOfResponse();
    // Number reads are left out, because "0" there is the value read, not a failed check.
    if (result == "0" && c.op != '#') {
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t'))
        rest.remove_prefix(1);
    }
    EXPECT_EQ(rest, c.rest) << "line '" << c.line << "' op " << c.op << " " << c.arg;
  }
}

TEST(VStreamTest, ScanSpacesReportsNextCharacter) {
  ScriptedStream s(nullptr);
  s.loadLine(" \t X");
  EXPECT_EQ(s.scanSpaces(), 'X');
  // Position 3 is the X after space, tab and space; on a line of blanks only, the result is 0.
  EXPECT_EQ(s.scanPosition(), 3u);
  s.loadLine("  ");
  EXPECT_EQ(s.scanSpaces(), 0);
}

}  // namespace

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/VPOPTestSupport.h"
#include "mailbox/VMailboxTextEncoder.h"

namespace {

// The wire form of a stored text: lines starting with "." get another one.
std::string Stuffed(const std::string& stored) {
  std::string wire;
  bool lineStart = true;
  for (const char c : stored) {
    if (lineStart && c == '.') {
      wire += '.';
    }
    wire += c;
    lineStart = c == '\n';
  }
  return wire;
}

// A text of `lines` body lines of varying lengths, every third one starting with ".", others
// with "From " or ">From " (which the mailbox file stores escaped), so that dotted lines, escaped
// lines and line ends fall on every side of the transfer's block boundaries.
std::string MessageText(int lines, int longest) {
  std::string text = "Subject: large\r\nFrom: a@example.com\r\n\r\n";
  for (int n = 0; n < lines; ++n) {
    if (n % 3 == 0) {
      text += '.';
    } else if (n % 5 == 1) {
      text += "From ";
    } else if (n % 7 == 2) {
      text += ">From ";
    }
    text +=
        std::string(static_cast<std::size_t>((n * 37) % longest), static_cast<char>('a' + n % 26));
    text += "\r\n";
  }
  return text;
}

// The form the mailbox file stores (and POP3 sends): a "From " line after an empty line
// carries a ">" in front.
std::string Stored(const std::string& text) {
  VMailboxTextEncoder encoder;
  std::string stored;
  encoder.encode(text, stored);
  (void)encoder.finish(stored);
  return stored;
}

// The header, the empty line and the first `count` body lines of a text.
std::string TopOf(const std::string& text, std::size_t count) {
  std::size_t end = text.find("\r\n\r\n") + 4;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    end = text.find("\r\n", end) + 2;
  }
  return text.substr(0, end);
}

class VPOPTransferTest : public poptest::VPOPTest {};

TEST_F(VPOPTransferTest, RetrSendsTheStoredTextStuffedAndListCountsItUnstuffed) {
  struct Case {
    int lines;
    int longest;
  };
  // From {2000, 100} on, "From " lines follow empty lines; the last two are larger than the
  // transfer's read and send blocks several times over.
  const Case cases[] = {{0, 1},     {1, 1},      {40, 90},     {900, 120}, {300, 9000},
                        {3, 20000}, {2000, 100}, {14000, 150}, {400, 6000}};
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    texts.push_back(MessageText(c.lines, c.longest));
  }
  store(texts);
  auto client = login();
  ASSERT_TRUE(client);
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const std::string number = std::to_string(n + 1);
    EXPECT_EQ(client->command("LIST " + number),
              "+OK " + number + " " + std::to_string(Stored(texts[n]).size()) + "\r\n")
        << "lines " << cases[n].lines << ", longest " << cases[n].longest;
    EXPECT_EQ(client->command("RETR " + number, true),
              "+OK message follows\r\n" + Stuffed(Stored(texts[n])) + ".\r\n")
        << "lines " << cases[n].lines << ", longest " << cases[n].longest;
  }
  client->command("QUIT");
}

TEST_F(VPOPTransferTest, TopSendsTheHeaderAndTheFirstBodyLines) {
  const std::string text = MessageText(2000, 100);
  store({text, "Subject: no body\r\n"});
  auto client = login();
  ASSERT_TRUE(client);
  for (const std::size_t count : {0u, 1u, 2u, 3u, 500u, 1999u, 2000u, 5000u}) {
    EXPECT_EQ(client->command("TOP 1 " + std::to_string(count), true),
              "+OK message follows\r\n" + Stuffed(TopOf(Stored(text), count)) + ".\r\n")
        << "TOP 1 " << count;
  }
  EXPECT_EQ(client->command("TOP 2 0", true), "+OK message follows\r\nSubject: no body\r\n.\r\n");
  client->command("QUIT");
  ASSERT_TRUE(sessionsEnded());
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{0, 0}));
}

TEST_F(VPOPTransferTest, ClientGoneMidTransferLeavesTheMessageUnseen) {
  store({MessageText(20000, 200)});
  auto client = login(true);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("RETR 1"));
  EXPECT_EQ(client->readLine(), "+OK message follows\r\n");
  client.reset();
  ASSERT_TRUE(sessionsEnded());
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{0}));
}

TEST_F(VPOPTransferTest, MessageRemovedMidTransferEndsTheConnectionWithoutTheFinalDot) {
  const std::string text = MessageText(20000, 200);
  store({text});
  auto client = login(true);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("RETR 1"));
  std::string received = client->readLine();
  ASSERT_EQ(received, "+OK message follows\r\n");
  // The session is now blocked sending; it must not hold the mailbox lock meanwhile, or this
  // removal would wait for the whole transfer.
  std::thread remover([this] {
    VMailboxHandle inbox = openInbox();
    mailboxView* view = inbox->createView(true);
    ASSERT_NE(view, nullptr);
    view->seenMessages[0].flags |= kMarkedDeleted;
    EXPECT_TRUE(inbox->deleteMarkedMessages(*view).ok());
    inbox->releaseView(view);
  });
  // Read slowly until the removal is done, then the rest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!storedFlags().empty() && std::chrono::steady_clock::now() < deadline) {
    const std::string some = nettest::ReceiveSome(client->socket(), 1);
    if (some.empty()) {
      break;
    }
    if (some != "<timeout>") {
      received += some;
    }
  }
  remover.join();
  received += nettest::ReceiveAll(client->socket());
  EXPECT_TRUE(sessionsEnded());
  EXPECT_LT(received.size(), text.size());
  EXPECT_FALSE(received.ends_with("\r\n.\r\n"));
  EXPECT_TRUE(("+OK message follows\r\n" + Stuffed(Stored(text))).starts_with(received));
}

}  // namespace

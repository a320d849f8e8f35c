/*
 * Tests VMilter, the server's side of a filter session, against a scripted filter listening on a
 * Unix socket in a temporary directory. ScriptedFilter runs a script on a background thread for
 * each accepted connection, and FilterPeer gives that script packet-level reads and writes built
 * on the protocol encoders. The tests check what the server sends at each stage and how replies
 * become verdicts and collected changes. They also check that faults, hostile answers and unusable
 * filters give the configured default action, close the session, and let the next use reconnect.
 * Results a script records are read only after finish() has joined its thread.
 */
#include "filter/VMilter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using Kind = VMilterVerdict::Kind;

// A command letter and its data; command 0 marks a connection the server closed.
struct Packet {
  char command = 0;
  std::string data;
};

// One accepted connection of the scripted filter.
class FilterPeer {
 public:
  explicit FilterPeer(int fd) : fd_(fd) {}
  // Owns the descriptor and closes it on destruction, which is how a script that simply returns
  // makes the filter go away.
  ~FilterPeer() { ::close(fd_); }
  // The next packet; command 0 when the server closed.
  Packet read() {
    // A short read of the length means the server closed or the read failed, and yields a packet
    // with command 0.
    std::string length = take(4);
    if (length.size() < 4) {
      return {};
    }
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(length[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(length[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(length[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(length[3])};
    // The length counts the letter, so body[0] is the command and the rest is its data.
    std::string body = take(n);
    return {body[0], body.substr(1)};
  }
  // Skips macro packets and returns the next command.
  Packet command(std::vector<Packet>* macros = nullptr) {
    while (true) {
      Packet packet = read();
      if (packet.command != 'D') {
        return packet;
      }
      if (macros != nullptr) {
        macros->push_back(packet);
      }
    }
  }
  // False once the server has closed.
  bool write(std::string_view bytes) {
    // MSG_NOSIGNAL makes a send to a closed socket return an error instead of raising SIGPIPE; a
    // partial send also counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void reply(char command, std::string_view data = {}) { write(EncodeMilterPacket(command, data)); }
  // Answers the negotiation with these actions and steps (and extra bytes, e.g. macro lists).
  Packet negotiate(std::uint32_t actions, std::uint32_t steps, std::string extra = {}) {
    Packet offer = read();
    reply('O', EncodeMilterNegotiation(actions, steps) + extra);
    return offer;
  }

 private:
  // Loops over partial reads until n bytes arrive. On end of stream or an error it returns what it
  // has, which may be short.
  std::string take(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) {
        return out.substr(0, got);
      }
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  int fd_;
};

// A filter on a local socket running `script` for each connection it accepts.
class ScriptedFilter {
 public:
  // Creates a fresh directory with mkdtemp, binds a socket in it and starts accepting before the
  // constructor returns, so VMilter can connect at once. `connections` bounds how many accepts the
  // thread makes, and the script gets each connection's index from 0.
  explicit ScriptedFilter(std::function<void(FilterPeer&, int)> script, int connections = 1)
      : script_(std::move(script)) {
    char base[] = "/tmp/milter_testXXXXXX";
    directory_ = ::mkdtemp(base);
    path_ = directory_ + "/filter";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy leaves room for the terminating NUL, which the zeroed address already provides.
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        // A failed accept ends the thread early.
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
          return;
        }
        // The peer lives for one script run, so its socket closes before the next accept.
        FilterPeer peer(fd);
        script_(peer, i);
      }
    });
  }
  // The script thread is joined before the socket file and the directory are removed.
  ~ScriptedFilter() {
    ::shutdown(listener_, SHUT_RDWR);
    finish();
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }
  // Waits until the script has run to its end.
  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Every time-out is 1 so that a silent filter fails quickly; the address is the socket path with
  // the unix: scheme.
  VMilterConfig config(VMilterDefault action = VMilterDefault::kTempFail) const {
    VMilterConfig config;
    config.address = "unix:" + path_;
    config.connectTimeOut = 1;
    config.commandTimeOut = 1;
    config.endTimeOut = 1;
    config.defaultAction = action;
    return config;
  }

 private:
  std::function<void(FilterPeer&, int)> script_;
  std::string directory_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

// Macros sent with the connect stage; the first macro packet must carry them in this order.
const VMilterMacros kConnectMacros = {{"j", "mx.example"}, {"{client_addr}", "192.0.2.1"}};

// Walks a full session. Seven stages are answered with continue, the body with skip, and the end
// with progress, two changes and a reply code.
TEST(VMilter, WholeSessionSendsEachStageAndCollectsTheChanges) {
  std::vector<Packet> seen;
  std::vector<Packet> macros;
  ScriptedFilter filter([&](FilterPeer& peer, int) {
    const Packet offer = peer.negotiate(kMilterAllActions, kMilterSkip);
    seen.push_back(offer);
    // Each of these stages may be preceded by macro packets, which command() gathers.
    for (int i = 0; i < 7; ++i) {  // connect, helo, mail, rcpt, data, header, eoh
      seen.push_back(peer.command(&macros));
      peer.reply('c');
    }
    seen.push_back(peer.command());  // body
    peer.reply('s');
    seen.push_back(peer.command(&macros));  // eom
    // Progress comes first, then two changes, then the final reply-code answer. The test expects
    // the changes collected in order and the code turned into a reject.
    peer.reply('p');
    peer.reply('h', "X-Spam\0Yes\0"s);
    peer.reply('b', "replaced\r\n");
    peer.reply('y', "550 5.7.1 no thanks\0"s);
    seen.push_back(peer.command());  // quit
  });
  VMilter milter(filter.config());
  EXPECT_EQ(milter.connect(kConnectMacros, "client.example", '4', 40000, "192.0.2.1").kind,
            Kind::kContinue);
  EXPECT_EQ(milter.helo({}, "client.example").kind, Kind::kContinue);
  EXPECT_EQ(milter.mail({{"i", "120001"}}, {"<a@example.org>", "SIZE=100"}).kind, Kind::kContinue);
  EXPECT_EQ(milter.recipient({{"{rcpt_addr}", "b@example.net"}}, {"<b@example.net>"}).kind,
            Kind::kContinue);
  EXPECT_EQ(milter.data({}).kind, Kind::kContinue);
  EXPECT_EQ(milter.header("Subject", " Hello\n\tworld").kind, Kind::kContinue);
  EXPECT_EQ(milter.endOfHeaders({}).kind, Kind::kContinue);
  // The filter's 's' reply comes back as a kSkip verdict.
  EXPECT_EQ(milter.body("text\r\n").kind, Kind::kSkip);
  std::vector<VMilterReply> changes;
  const VMilterVerdict end = milter.endOfMessage({{"i", "120001"}}, changes);
  // A 5xx reply code becomes kReject, with the text as the reply.
  EXPECT_EQ(end.kind, Kind::kReject);
  EXPECT_EQ(end.reply, "550 5.7.1 no thanks");
  // Progress is not collected, so only the header and body changes remain.
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].kind, VMilterReply::Kind::kAddHeader);
  EXPECT_EQ(changes[1].value, "replaced\r\n");
  milter.quit();
  EXPECT_FALSE(milter.isOpen());
  // Waits for the script so that seen and macros are no longer written from its thread.
  filter.finish();
  // The offer, seven stages, the body, the end of message and quit make 11 packets.
  ASSERT_EQ(seen.size(), 11U);
  EXPECT_EQ(seen[0].command, 'O');
  EXPECT_EQ(seen[1].data, EncodeMilterConnect("client.example", '4', 40000, "192.0.2.1"));
  EXPECT_EQ(seen[3].data, "<a@example.org>\0SIZE=100\0"s);
  // The blank after the colon is not part of the value; the folding is.
  EXPECT_EQ(seen[6].data, "Subject\0Hello\n\tworld\0"s);
  EXPECT_EQ(seen[8].command, 'B');
  EXPECT_EQ(seen[9].command, 'E');
  EXPECT_EQ(seen[10].command, 'Q');
  // Four macro packets, for connect, mail, recipient and end of message; the stages given empty
  // macro sets send none.
  ASSERT_EQ(macros.size(), 4U);
  EXPECT_EQ(macros[0].data,
            "Cj\0mx.example\0{client_addr}\0"
            "192.0.2.1\0"s);
  EXPECT_EQ(macros[3].data,
            "Ei\0"
            "120001\0"s);
}

// Negotiated step bits change what is sent. HELO is skipped and answered locally, MAIL is sent
// with no reply awaited, and recipient macros are cut to the list the filter asked for.
TEST(VMilter, NegotiatedStepsAreNotSentOrNotAnswered) {
  std::vector<Packet> seen;
  ScriptedFilter filter([&](FilterPeer& peer, int) {
    // No HELO at all, no reply to MAIL, and only {rcpt_addr} of the recipient macros.
    peer.negotiate(0, kMilterNoHelo | kMilterNoReplyMail, "\0\0\0\x03{rcpt_addr}\0"s);
    // read() is used rather than command(), so the command letters show that no macro packet came
    // before MAIL.
    seen.push_back(peer.read());  // mail (no macros: none given)
    seen.push_back(peer.read());  // rcpt macros
    seen.push_back(peer.read());  // rcpt
    // Only the recipient is answered. Its 't' gives a temp-fail verdict that is the filter's own
    // answer rather than a fault, so failed stays false.
    peer.reply('t');
  });
  VMilter milter(filter.config());
  EXPECT_EQ(milter.helo({}, "client.example").kind, Kind::kContinue);
  EXPECT_EQ(milter.mail({}, {"<a@example.org>"}).kind, Kind::kContinue);
  const VMilterVerdict verdict =
      milter.recipient({{"{rcpt_addr}", "b@x"}, {"{rcpt_mailer}", "smtp"}}, {"<b@x>"});
  EXPECT_EQ(verdict.kind, Kind::kTempFail);
  EXPECT_FALSE(verdict.failed);
  filter.finish();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].command, 'M');
  // Stage 3 is the recipient stage, so {rcpt_mailer} is dropped from the macro packet.
  EXPECT_EQ(seen[1].data, "R{rcpt_addr}\0b@x\0"s);
  EXPECT_EQ(seen[2].command, 'R');
}

// Each fault happens on the first connection and the second behaves, so the next helo must
// reconnect and get continue.
TEST(VMilter, FaultsGiveTheDefaultActionAndTheNextUseReconnects) {
  struct Case {
    const char* what;
    std::function<void(FilterPeer&)> fault;
    VMilterDefault action;
    Kind expected;
  };
  const Case cases[] = {
      {"never answers",
       [](FilterPeer& peer) {
         // Reads the command, then blocks until the server gives up and closes.
         peer.command();
         peer.read();
       },
       VMilterDefault::kTempFail, Kind::kTempFail},
      {"closes", [](FilterPeer& peer) { (void)peer; }, VMilterDefault::kAccept, Kind::kAccept},
      {"garbage",
       [](FilterPeer& peer) {
         peer.command();
         // Raw bytes with no framing; read as a length, their first four are far above
         // kMilterPacketMax.
         peer.write("garbage that is no packet");
       },
       VMilterDefault::kReject, Kind::kReject},
      {"unknown reply",
       [](FilterPeer& peer) {
         peer.command();
         // A letter ParseMilterReply does not know.
         peer.reply('Z');
       },
       VMilterDefault::kTempFail, Kind::kTempFail},
      {"change before the end",
       [](FilterPeer& peer) {
         peer.command();
         // A header change sent in answer to HELO, where changes are not allowed.
         peer.reply('h', "X\0y\0"s);
       },
       VMilterDefault::kTempFail, Kind::kTempFail},
  };
  for (const Case& c : cases) {
    ScriptedFilter filter(
        [&](FilterPeer& peer, int connection) {
          // All actions and no step bits, so every stage is sent and answered.
          peer.negotiate(kMilterAllActions, 0);
          if (connection == 0) {
            c.fault(peer);
            return;
          }
          peer.command();
          peer.reply('c');
        },
        2);
    VMilter milter(filter.config(c.action));
    const VMilterVerdict verdict = milter.helo({}, "client.example");
    EXPECT_EQ(verdict.kind, c.expected) << c.what;
    // failed marks that the default action stood in for a filter answer.
    EXPECT_TRUE(verdict.failed) << c.what;
    EXPECT_FALSE(milter.isOpen()) << c.what;
    EXPECT_FALSE(milter.lastError().empty()) << c.what;
    const VMilterVerdict again = milter.helo({}, "client.example");
    EXPECT_EQ(again.kind, Kind::kContinue) << c.what << ": " << milter.lastError();
  }
}

// An offer outside kMilterOfferedSteps makes open() fail. Each of the three addresses must give a
// failed verdict of kTempFail, the default action.
TEST(VMilter, UnusableFiltersFailAtOnce) {
  // A filter that asks for more than offered, and addresses that lead nowhere.
  ScriptedFilter greedy([](FilterPeer& peer, int) { peer.negotiate(0, 0x8000000); });
  VMilter milter(greedy.config());
  EXPECT_FALSE(milter.open().ok());
  for (const char* address : {"unix:/nonexistent/filter", "inet:127.0.0.1", "tcp:1.2.3.4:5"}) {
    // The fields in order are the address, the three time-outs and the default action, as config()
    // sets them.
    VMilter nowhere(VMilterConfig{address, 1, 1, 1, VMilterDefault::kTempFail});
    const VMilterVerdict verdict = nowhere.helo({}, "x");
    EXPECT_TRUE(verdict.failed) << address;
    EXPECT_EQ(verdict.kind, Kind::kTempFail) << address;
  }
}

TEST(VMilter, ANameIsTriedAtEachOfItsAddresses) {
  // Listening on 127.0.0.1 only: "localhost" may name ::1 first.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the system choose a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread filter([listener] {
    FilterPeer peer(::accept(listener, nullptr, nullptr));
    peer.negotiate(0, 0);
    // Blocks until the client closes, so the thread ends after quit().
    peer.read();  // until the client closes
  });
  VMilter milter(VMilterConfig{"inet:localhost:" + std::to_string(ntohs(address.sin_port)), 1, 1, 1,
                               VMilterDefault::kTempFail});
  // The test expects open() to succeed even when localhost first resolves to an address with no
  // listener.
  const VStatus opened = milter.open();
  EXPECT_TRUE(opened.ok()) << opened.text();
  milter.quit();
  filter.join();
  ::close(listener);
}

TEST(VMilter, ChangesNotNegotiatedFailTheMessage) {
  // Only header adds are negotiated, so a delete-recipient change at the end must fail the message
  // even though 'a' follows.
  ScriptedFilter filter([](FilterPeer& peer, int) {
    peer.negotiate(kMilterAddHeaders, 0);
    peer.command();
    peer.reply('-', "<a@b>\0"s);
    peer.reply('a');
  });
  VMilter milter(filter.config());
  std::vector<VMilterReply> changes;
  EXPECT_TRUE(milter.endOfMessage({}, changes).failed);
}

// What a filter answers to the end of the message is bounded: a change that would break the
// header, changes past the limits and progress reports past the end-of-message time-out fail
// the filter with its default action.
TEST(VMilter, HostileAnswersToTheEndFailTheFilter) {
  struct Case {
    const char* what;
    std::function<void(FilterPeer&)> answer;
    VMilterChangeLimits limits;
    const char* error;  // part of the logged reason
  };
  // 600 bytes per change: four headers give 2400 text bytes against a 2000-byte limit, and two
  // body pieces give 1200 against 1000.
  const std::string large(600, 'v');
  // The cases fill the limits positionally, the byte budget first, then recipients, then header
  // changes, as the expected errors show; {} keeps the defaults.
  const Case cases[] = {
      {"a second From field",
       [](FilterPeer& peer) {
         peer.reply('h', "X-Note\0a\r\nFrom: <ceo@bank.test>\0"s);
         peer.reply('a');
       },
       {},
       "line end"},
      {"a name that holds a field",
       [](FilterPeer& peer) {
         // Index 0 with a name holding a colon and CR LF, which IsMilterHeaderName refuses.
         peer.reply('i', "\0\0\0\0From: <ceo@bank.test>\r\nX\0y\0"s);
         peer.reply('a');
       },
       {},
       "name"},
      {"headers past the bytes",
       [&large](FilterPeer& peer) {
         for (int i = 0; i < 4; ++i) {
           peer.reply('h', "X-Large\0"s + large + "\0"s);
         }
         peer.reply('a');
       },
       {2000, 10},
       "size limit"},
      {"a body past the bytes",
       [&large](FilterPeer& peer) {
         peer.reply('b', large);
         peer.reply('b', large);
         peer.reply('a');
       },
       {1000, 10},
       "size limit"},
      {"recipients past the limit",
       [](FilterPeer& peer) {
         for (const char* address : {"<a@x>", "<b@x>", "<c@x>"}) {
           peer.reply('+', address + "\0"s);
         }
         peer.reply('a');
       },
       {UINT64_MAX, 2},
       "recipients"},
      {"header changes past the limit",
       [](FilterPeer& peer) {
         for (int i = 0; i < 3; ++i) {
           peer.reply('m', "\0\0\0\x01X-Gone\0\0"s);
         }
         peer.reply('a');
       },
       {UINT64_MAX, UINT64_MAX, 2},
       "header changes"},
      {"progress without end",
       [](FilterPeer& peer) {
         // About five times the time-out, unless the server closes first.
         for (int i = 0; i < 100 && peer.write(EncodeMilterPacket('p', "")); ++i) {
           // 100 writes 50 ms apart span about 5 s; the loop stops once a write fails because the
           // server closed.
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         peer.reply('a');
       },
       {},
       "timed out"},
  };
  for (const Case& c : cases) {
    ScriptedFilter filter([&c](FilterPeer& peer, int) {
      peer.negotiate(kMilterAllActions, 0);
      peer.command();  // the end of the message
      c.answer(peer);
    });
    VMilter milter(filter.config());
    std::vector<VMilterReply> changes;
    // Each case must fail with the temp-fail default, close the session, and leave lastError
    // naming the cause.
    const VMilterVerdict verdict = milter.endOfMessage({}, changes, c.limits);
    EXPECT_TRUE(verdict.failed) << c.what;
    EXPECT_EQ(verdict.kind, Kind::kTempFail) << c.what;
    EXPECT_NE(milter.lastError().find(c.error), std::string::npos)
        << c.what << ": " << milter.lastError();
    EXPECT_FALSE(milter.isOpen()) << c.what;
  }
}

}  // namespace

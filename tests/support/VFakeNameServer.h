/*
 * Serves DNS over UDP on a kernel-chosen loopback port from a background thread that the
 * constructor starts once the socket is bound. run() polls the socket, and answer() parses the
 * single question, looks the name up under mutex_ and builds a reply that echoes the identifier
 * and the question, so set() and silence() may change the tables while queries arrive. Every
 * datagram received counts in questions_, even one that gets no reply, while askedNames() lists
 * only questions that parsed. The destructor stops the loop within one poll timeout before closing
 * the socket.
 */
#pragma once
// VFakeNameServer: a tiny name server on 127.0.0.1 for tests of the resolver's users. It
// answers A and MX questions from a table given by the test (name in lower case -> records),
// answers NXDOMAIN for names it does not know, and counts the questions it saw. Header-only;
// its thread ends with the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class VFakeNameServer {
 public:
  struct MX {
    std::uint16_t preference;
    std::string host;
  };
  struct Records {
    std::vector<std::uint32_t> addresses;  // host order
    std::vector<MX> exchangers;
  };

  // sin_port stays zero, so the kernel picks a free port that address() reads back; on failure the
  // constructor throws before any thread is started.
  VFakeNameServer() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 ||
        bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the fake name server");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~VFakeNameServer() {
    // run() notices stop_ at its next 20 ms poll timeout at the latest, so join waits about that
    // long plus any answer in progress.
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }
  VFakeNameServer(const VFakeNameServer&) = delete;
  VFakeNameServer& operator=(const VFakeNameServer&) = delete;

  // "127.0.0.1:<port>", as the resolver's "DNSServers" setting takes it.
  std::string address() const {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Reports the port the kernel chose at bind time.
    getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
    return "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  }

  void set(const std::string& name, Records records) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Keys are lower-cased to match answer(), which lower-cases the asked name before the lookup.
    table_[Lower(name)] = std::move(records);
  }
  // Names that get no answer at all (the resolver then times out).
  void silence(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Checked before the table, so a silenced name gets no reply even when set() gave it records.
    silent_.push_back(Lower(name));
  }
  int questions() const { return questions_.load(); }
  std::vector<std::string> askedNames() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return asked_;
  }

 private:
  using Bytes = std::vector<std::uint8_t>;

  static std::string Lower(std::string text) {
    for (char& c : text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
  }
  static void Put16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  // Writes length-prefixed labels and a closing zero byte: "mx.test" becomes 2 'm' 'x' 4 't' 'e'
  // 's' 't' 0, and an empty name gives only the zero.
  static void PutName(Bytes& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string::npos) {
        dot = name.size();
      }
      out.push_back(static_cast<std::uint8_t>(dot - start));
      out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
    out.push_back(0);
  }
  // One resource record: owner name, type, class 1 (IN), a 32-bit TTL of 300 written as two 16-bit
  // halves, then the data length and the data.
  static void PutRecord(Bytes& out, const std::string& owner, std::uint16_t type,
                        const Bytes& data) {
    PutName(out, owner);
    Put16(out, type);
    Put16(out, 1);
    Put16(out, 0);
    Put16(out, 300);
    Put16(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }

  // The answer to one query, or nothing for a silenced name or a malformed query.
  bool answer(const Bytes& query, Bytes& out) {
    // Twelve header bytes, at least the zero byte of a name, and two bytes each for type and class
    // make 17.
    if (query.size() < 17) {
      return false;
    }
    std::string name;
    std::size_t at = 12;
    // Labels are read from just after the header up to the zero byte; a label that would run past
    // the end rejects the query.
    while (at < query.size() && query[at] != 0) {
      const std::size_t length = query[at];
      if (at + 1 + length > query.size()) {
        return false;
      }
      if (!name.empty()) {
        name.push_back('.');
      }
      name.append(query.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  query.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
      at += 1 + length;
    }
    // at points at the zero byte, and type and class take the four bytes after it, so at + 4 must
    // still be a valid index.
    if (at + 4 >= query.size()) {
      return false;
    }
    const std::uint16_t type = static_cast<std::uint16_t>((query[at + 1] << 8) | query[at + 2]);
    // The question section from the first label through the class, copied back into the reply
    // unchanged.
    const Bytes question(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(at + 5));
    std::lock_guard<std::mutex> guard(mutex_);
    // Recorded as asked and before the silence check, so askedNames() also lists silenced and
    // unknown names.
    asked_.push_back(name);
    const std::string key = Lower(name);
    for (const std::string& silent : silent_) {
      if (silent == key) {
        return false;
      }
    }
    const auto found = table_.find(key);
    Bytes answers;
    std::uint32_t count = 0;
    if (found != table_.end()) {
      // Type 1 (A) answers each address in network byte order from its host-order value; type 15
      // (MX) answers each exchanger as preference then name; a known name asked for another type
      // gets an OK reply with no answers.
      if (type == 1) {
        for (const std::uint32_t address : found->second.addresses) {
          PutRecord(
              answers, name, 1,
              {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
               static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
          ++count;
        }
      } else if (type == 15) {
        for (const MX& mx : found->second.exchangers) {
          Bytes data;
          Put16(data, mx.preference);
          PutName(data, mx.host);
          PutRecord(answers, name, 15, data);
          ++count;
        }
      }
    }
    out.assign(query.begin(), query.begin() + 2);           // the identifier
    Put16(out, found == table_.end() ? 0x8183u : 0x8180u);  // QR RD RA, NXDOMAIN or OK
    // One question, count answers, and no authority or additional records.
    Put16(out, 1);
    Put16(out, count);
    Put16(out, 0);
    Put16(out, 0);
    out.insert(out.end(), question.begin(), question.end());
    out.insert(out.end(), answers.begin(), answers.end());
    return true;
  }

  void run() {
    // A datagram longer than 1500 bytes is cut to that length by recvfrom.
    Bytes buffer(1500);
    while (!stop_) {
      pollfd watched{socket_, POLLIN, 0};
      // The 20 ms timeout is what lets the loop see stop_ while no query arrives.
      if (poll(&watched, 1, 20) <= 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t got = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got <= 0) {
        continue;
      }
      // Counted before parsing, so malformed and silenced queries count too.
      ++questions_;
      Bytes reply;
      if (answer(Bytes(buffer.begin(), buffer.begin() + got), reply)) {
        sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
               fromLength);
      }
    }
  }

  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Records> table_;  // guarded by mutex_
  std::vector<std::string> silent_;       // guarded by mutex_
  std::vector<std::string> asked_;        // guarded by mutex_
  std::thread thread_;
};

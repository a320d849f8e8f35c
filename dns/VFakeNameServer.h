#pragma once
// VFakeNameServer: a tiny name server on 127.0.0.1 for tests of the resolver's users. It
// answers A, AAAA, MX, TXT, SRV, PTR and TLSA questions from a table given by the test (name in
// lower case -> records), answers NXDOMAIN for names it does not know and nothing at all for
// silenced ones, and counts the questions it saw. Playing a validating resolver, it sets AD on
// the answers about names the test marks secure, answers SERVFAIL for names marked bogus, and
// answers with a CNAME (and the target's records) for aliases. Like a real server it listens on the
// same port for UDP and TCP: an answer that does not fit in 512 bytes (or one for a name the test
// marks truncated) goes out over UDP with TC set and no records, and whole over TCP (a 2-byte
// length before each message). Header-only; its thread ends with the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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
  // One TXT record: its character-strings in order. A string over 255 bytes is sent as
  // several, the way a zone file's long text is split.
  using TXT = std::vector<std::string>;
  // One SRV record; a target of "." (or empty) says the service is not offered.
  struct SRV {
    std::uint16_t priority;
    std::uint16_t weight;
    std::uint16_t port;
    std::string target;
  };

  static constexpr std::size_t kUDPAnswerMax = 512;

  VFakeNameServer() {
    // The TCP listener takes the port the kernel gave the UDP socket; another program may
    // hold that TCP port, so a few ports are tried.
    for (int attempt = 0; attempt < 50 && socket_ < 0; ++attempt) {
      const int udp = Bound(SOCK_DGRAM, 0);
      const int tcp = udp < 0 ? -1 : Bound(SOCK_STREAM, PortOf(udp));
      if (tcp >= 0 && listen(tcp, 8) == 0) {
        socket_ = udp;
        listener_ = tcp;
        break;
      }
      if (udp >= 0) {
        ::close(udp);
      }
      if (tcp >= 0) {
        ::close(tcp);
      }
    }
    if (socket_ < 0) {
      throw std::runtime_error("cannot bind the fake name server");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~VFakeNameServer() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
    ::close(listener_);
  }
  VFakeNameServer(const VFakeNameServer&) = delete;
  VFakeNameServer& operator=(const VFakeNameServer&) = delete;

  // "127.0.0.1:<port>", as the resolver's "DNSServers" setting takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(PortOf(socket_)); }

  void set(const std::string& name, Records records) {
    std::lock_guard<std::mutex> guard(mutex_);
    table_[Lower(name)] = std::move(records);
  }
  // The TXT records of `name`; the name then exists for the other types too.
  void setTXT(const std::string& name, std::vector<TXT> records) {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_[Lower(name)] = std::move(records);
  }
  // The SRV records of `name` ("_imaps._tcp.example.test"); the name then exists.
  void setSRV(const std::string& name, std::vector<SRV> records) {
    std::lock_guard<std::mutex> guard(mutex_);
    services_[Lower(name)] = std::move(records);
  }
  // The PTR records (host names) of `name` ("4.3.2.1.in-addr.arpa"); the name then exists.
  void setPTR(const std::string& name, std::vector<std::string> hosts) {
    std::lock_guard<std::mutex> guard(mutex_);
    pointers_[Lower(name)] = std::move(hosts);
  }
  // The IPv6 addresses of `name` as texts ("2001:db8::1"); the name then exists.
  void setAAAA(const std::string& name, const std::vector<std::string>& addresses) {
    std::vector<Bytes> binary;
    for (const std::string& text : addresses) {
      Bytes address(16);
      if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) {
        throw std::invalid_argument("not an IPv6 address: " + text);
      }
      binary.push_back(std::move(address));
    }
    std::lock_guard<std::mutex> guard(mutex_);
    addresses6_[Lower(name)] = std::move(binary);
  }
  // The TLSA records of `name` ("_25._tcp.mx.example.test"), each as its data bytes; the name
  // then exists.
  void setTLSA(const std::string& name, std::vector<std::vector<std::uint8_t>> records) {
    std::lock_guard<std::mutex> guard(mutex_);
    tlsa_[Lower(name)] = std::move(records);
  }
  // Answers about `name` carry AD, as a validating resolver's do for signed data.
  void markSecure(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    secure_.insert(Lower(name));
  }
  // Questions about `name` get SERVFAIL, as a validating resolver answers for bogus data.
  void markBogus(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    bogus_.insert(Lower(name));
  }
  // `name` is an alias of `target`: answers hold the CNAME and then the target's records.
  void setCNAME(const std::string& name, const std::string& target) {
    std::lock_guard<std::mutex> guard(mutex_);
    aliases_[Lower(name)] = Lower(target);
  }
  // Names that get no answer at all (the resolver then times out).
  void silence(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    silent_.insert(Lower(name));
  }
  // Names whose UDP answers have TC set whatever their size.
  void truncate(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    truncated_.insert(Lower(name));
  }
  int questions() const { return questions_.load(); }
  // The questions that came over TCP (also counted by questions()).
  int tcpQuestions() const { return tcpQuestions_.load(); }
  std::vector<std::string> askedNames() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return asked_;
  }

 private:
  using Bytes = std::vector<std::uint8_t>;

  static int Bound(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static std::uint16_t PortOf(int fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
  }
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
  static void PutName(Bytes& out, const std::string& name) {
    std::size_t start = name == "." ? 1 : 0;  // the root: its terminating byte only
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
  static Bytes TXTData(const TXT& strings) {
    Bytes data;
    for (const std::string& text : strings) {
      std::size_t at = 0;
      do {
        const std::size_t length = std::min<std::size_t>(255, text.size() - at);
        data.push_back(static_cast<std::uint8_t>(length));
        data.insert(data.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                    text.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
      } while (at < text.size());
    }
    return data;
  }

  // The answer records of `key` for `type`, and how many.
  std::uint32_t answerRecords(const std::string& name, const std::string& key, std::uint16_t type,
                              Bytes& answers) const {
    std::uint32_t count = 0;
    const auto found = table_.find(key);
    if (found != table_.end() && type == 1) {
      for (const std::uint32_t address : found->second.addresses) {
        PutRecord(
            answers, name, 1,
            {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
             static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
        ++count;
      }
    } else if (found != table_.end() && type == 15) {
      for (const MX& mx : found->second.exchangers) {
        Bytes data;
        Put16(data, mx.preference);
        PutName(data, mx.host);
        PutRecord(answers, name, 15, data);
        ++count;
      }
    }
    const auto services = services_.find(key);
    if (services != services_.end() && type == 33) {
      for (const SRV& srv : services->second) {
        Bytes data;
        Put16(data, srv.priority);
        Put16(data, srv.weight);
        Put16(data, srv.port);
        PutName(data, srv.target.empty() ? std::string(".") : srv.target);
        PutRecord(answers, name, 33, data);
        ++count;
      }
    }
    const auto pointers = pointers_.find(key);
    if (pointers != pointers_.end() && type == 12) {
      for (const std::string& host : pointers->second) {
        Bytes data;
        PutName(data, host);
        PutRecord(answers, name, 12, data);
        ++count;
      }
    }
    const auto addresses6 = addresses6_.find(key);
    if (addresses6 != addresses6_.end() && type == 28) {
      for (const Bytes& address : addresses6->second) {
        PutRecord(answers, name, 28, address);
        ++count;
      }
    }
    const auto tlsa = tlsa_.find(key);
    if (tlsa != tlsa_.end() && type == 52) {
      for (const Bytes& record : tlsa->second) {
        PutRecord(answers, name, 52, record);
        ++count;
      }
    }
    const auto texts = texts_.find(key);
    if (texts != texts_.end() && type == 16) {
      for (const TXT& record : texts->second) {
        PutRecord(answers, name, 16, TXTData(record));
        ++count;
      }
    }
    return count;
  }

  // The answer to one query, or nothing for a silenced name or a malformed query. Over UDP an
  // answer too long for a datagram, or one for a truncated name, is cut to its question.
  bool answer(const Bytes& query, bool overUDP, Bytes& out) {
    if (query.size() < 17) {
      return false;
    }
    std::string name;
    std::size_t at = 12;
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
    if (at + 4 >= query.size()) {
      return false;
    }
    const std::uint16_t type = static_cast<std::uint16_t>((query[at + 1] << 8) | query[at + 2]);
    const Bytes question(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(at + 5));
    std::lock_guard<std::mutex> guard(mutex_);
    asked_.push_back(name);
    const std::string key = Lower(name);
    if (silent_.count(key) != 0) {
      return false;
    }
    Bytes answers;
    std::uint32_t count = 0;
    std::string owner = name;
    std::string found = key;
    const auto alias = aliases_.find(key);
    if (alias != aliases_.end() && type != 5) {
      Bytes target;
      PutName(target, alias->second);
      PutRecord(answers, name, 5, target);
      ++count;
      owner = found = alias->second;
    }
    const bool known = table_.count(found) != 0 || texts_.count(found) != 0 ||
                       services_.count(found) != 0 || pointers_.count(found) != 0 ||
                       addresses6_.count(found) != 0 || tlsa_.count(found) != 0;
    count += answerRecords(owner, found, type, answers);
    std::uint32_t flags = known ? 0x8180u : 0x8183u;  // QR RD RA, OK or NXDOMAIN
    if (secure_.count(key) != 0) {
      flags |= 0x0020u;  // AD
    }
    if (bogus_.count(key) != 0 || bogus_.count(found) != 0) {
      flags = 0x8182u;  // SERVFAIL
      answers.clear();
      count = 0;
    }
    if (overUDP &&
        (truncated_.count(key) != 0 || 12 + question.size() + answers.size() > kUDPAnswerMax)) {
      flags |= 0x0200u;  // TC
      answers.clear();
      count = 0;
    }
    out.assign(query.begin(), query.begin() + 2);  // the identifier
    Put16(out, flags);
    Put16(out, 1);
    Put16(out, count);
    Put16(out, 0);
    Put16(out, 0);
    out.insert(out.end(), question.begin(), question.end());
    out.insert(out.end(), answers.begin(), answers.end());
    return true;
  }

  // Reads exactly `size` bytes, waiting at most a second for each part.
  static bool ReadExactly(int fd, std::uint8_t* into, std::size_t size) {
    while (size > 0) {
      pollfd watched{fd, POLLIN, 0};
      if (poll(&watched, 1, 1000) <= 0) {
        return false;
      }
      const ssize_t got = recv(fd, into, size, 0);
      if (got <= 0) {
        return false;
      }
      into += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // Answers the queries of one TCP connection until the client closes it.
  void serveConnection(int fd) {
    std::uint8_t prefix[2];
    while (!stop_ && ReadExactly(fd, prefix, 2)) {
      Bytes query(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
      if (!ReadExactly(fd, query.data(), query.size())) {
        return;
      }
      ++questions_;
      ++tcpQuestions_;
      Bytes reply;
      if (!answer(query, false, reply)) {
        continue;
      }
      Bytes framed;
      Put16(framed, static_cast<std::uint32_t>(reply.size()));
      framed.insert(framed.end(), reply.begin(), reply.end());
      if (send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(framed.size())) {
        return;
      }
    }
  }

  void run() {
    Bytes buffer(1500);
    while (!stop_) {
      pollfd watched[2] = {{socket_, POLLIN, 0}, {listener_, POLLIN, 0}};
      if (poll(watched, 2, 20) <= 0) {
        continue;
      }
      if (watched[1].revents != 0) {
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          serveConnection(connection);
          ::close(connection);
        }
      }
      if (watched[0].revents == 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t got = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got <= 0) {
        continue;
      }
      ++questions_;
      Bytes reply;
      if (answer(Bytes(buffer.begin(), buffer.begin() + got), true, reply)) {
        sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
               fromLength);
      }
    }
  }

  int socket_ = -1;    // UDP
  int listener_ = -1;  // TCP, on the same port
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::atomic<int> tcpQuestions_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Records> table_;                      // guarded by mutex_
  std::map<std::string, std::vector<TXT>> texts_;             // guarded by mutex_
  std::map<std::string, std::vector<SRV>> services_;          // guarded by mutex_
  std::map<std::string, std::vector<std::string>> pointers_;  // guarded by mutex_
  std::map<std::string, std::vector<Bytes>> addresses6_;      // guarded by mutex_
  std::map<std::string, std::vector<Bytes>> tlsa_;            // guarded by mutex_
  std::map<std::string, std::string> aliases_;                // guarded by mutex_
  std::set<std::string> secure_;                              // guarded by mutex_
  std::set<std::string> bogus_;                               // guarded by mutex_
  std::set<std::string> silent_;                              // guarded by mutex_
  std::set<std::string> truncated_;                           // guarded by mutex_
  std::vector<std::string> asked_;                            // guarded by mutex_
  std::thread thread_;
};

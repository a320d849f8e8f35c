#pragma once
// VSPFVerdictCache: SPF verdicts kept a while, so that a client repeating MAIL FROM (pipelined
// MAIL/RSET pairs, or one session after another) does not make the server ask the sender's
// name servers the same questions again. A verdict holds for one client address, domain and
// HELO name; one that used the local-part (%{l}, %{s}) only for that local-part too.
//
// Bounded: at most `capacity` verdicts, the oldest stored going first, each kept `lifetime`
// (a temporary error a shorter while, as the next try may go through). Used by any thread: a
// mutex guards the table.

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mailauth/VSPF.h"

class VSPFVerdictCache {
 public:
  using Clock = VSPFCheck::Clock;
  // The cache across sessions: a few minutes, as DNS answers would be kept.
  static constexpr std::size_t kSharedCapacity = 2048;
  static constexpr std::chrono::seconds kSharedLifetime{300};
  // The cache of one SMTP session: its client and HELO name stay, so a few domains.
  static constexpr std::size_t kSessionCapacity = 16;
  static constexpr std::chrono::seconds kSessionLifetime{3600};
  // How long a "temperror" is kept at most.
  static constexpr std::chrono::seconds kTempErrorLifetime{60};

  VSPFVerdictCache(std::size_t capacity, std::chrono::seconds lifetime, Clock clock = nullptr);
  VSPFVerdictCache(const VSPFVerdictCache&) = delete;
  VSPFVerdictCache& operator=(const VSPFVerdictCache&) = delete;

  // The process-wide cache of the SMTP sessions.
  static VSPFVerdictCache& Shared();

  // The verdict kept for this client address (as text), HELO name and MAIL FROM address (as
  // VSPFCheck::checkSender takes them), if one is and it has not expired.
  std::optional<VSPFCheck::Verdict> find(std::string_view ip, std::string_view helo,
                                         std::string_view mailFrom);
  // Keeps `verdict`, replacing the one of the same client, domain and HELO name.
  void store(std::string_view ip, std::string_view helo, std::string_view mailFrom,
             const VSPFCheck::Verdict& verdict);
  std::size_t size() const;
  void clear();

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // client, domain, HELO
  struct Entry {
    Key key;
    VSPFCheck::Verdict verdict;
    std::string localPart;  // the one it holds for when verdict.dependsOnLocalPart
    std::chrono::steady_clock::time_point expires;
  };
  static Key KeyOf(std::string_view ip, std::string_view helo, std::string_view mailFrom);
  static std::string LocalPartOf(std::string_view mailFrom);
  void eraseLocked(std::map<Key, std::list<Entry>::iterator>::iterator at);

  const std::size_t capacity_;
  const std::chrono::seconds lifetime_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;                             // oldest first; guarded by mutex_
  std::map<Key, std::list<Entry>::iterator> positions_;  // guarded by mutex_
};

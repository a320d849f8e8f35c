#pragma once
// What a Sieve run needs besides the message: the account's own addresses and what it may
// send as, the time, the memory of vacation replies, the budget of automatic replies, and the
// limits that keep a script from hurting the server.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailbox/VSieveVacationMemory.h"

struct VSieveLimits {
  std::size_t actionsMax = 32;
  std::size_t redirectsMax = 4;
  std::uint64_t stepsMax = 20'000'000;  // commands, tests, header lookups, bytes compared or copied
  std::size_t variableMax = 4000;       // bytes a variable keeps (RFC 5229 section 6)
  std::int64_t millisecondsMax = 10'000;  // wall-clock time of one run
  int vacationDaysDefault = 7;
  int vacationDaysMin = 1;
  int vacationDaysMax = 90;
};

struct VSieveEnvironment {
  std::vector<std::string> userAddresses;  // the account's own addresses; the first is its main
  // Whether the account may send as an address ("local@domain"): the rule vacation's :from
  // must pass. None: only userAddresses.
  std::function<bool(std::string_view address)> maySendAs;
  // The authserv-id of the server's own "Authentication-Results:" field: a vacation reply is
  // not sent where that field says the sender was forged (queue/VSenderVerdict.h). Empty: not
  // checked.
  std::string authservID;
  // Asked last, when a vacation reply is due: whether the account's budget of automatic
  // replies has room for one more (and counts it). None: no budget.
  std::function<VStatus()> admitReply;
  std::int64_t now = 0;  // seconds since 1970
  // The local zone of currentdate without :zone, in minutes east of UTC; none: this
  // machine's zone at `now`.
  std::optional<int> zoneMinutes;
  VSieveVacationMemory* vacationMemory = nullptr;  // not owned; no vacation replies without one
  // Set when the run must end at once (the server stops); not owned. The run then fails and
  // the message stays in INBOX.
  const std::atomic<bool>* stopFlag = nullptr;
  // A steady clock in milliseconds for limits.millisecondsMax; none: the system's.
  std::function<std::int64_t()> clockMilliseconds;
  VSieveLimits limits;
};

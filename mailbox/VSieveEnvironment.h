#pragma once
// What a Sieve run needs besides the message: the account's own addresses, the time, the
// memory of vacation replies, and the limits that keep a script from hurting the server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mailbox/VSieveVacationMemory.h"

struct VSieveLimits {
  std::size_t actionsMax = 32;
  std::size_t redirectsMax = 4;
  std::uint64_t stepsMax = 20'000'000;  // commands, tests and bytes compared or copied
  std::size_t variableMax = 4000;       // bytes a variable keeps (RFC 5229 section 6)
  int vacationDaysDefault = 7;
  int vacationDaysMin = 1;
  int vacationDaysMax = 90;
};

struct VSieveEnvironment {
  std::vector<std::string> userAddresses;  // the account's own addresses; the first is its main
  std::int64_t now = 0;                    // seconds since 1970
  // The local zone of currentdate without :zone, in minutes east of UTC; none: this
  // machine's zone at `now`.
  std::optional<int> zoneMinutes;
  VSieveVacationMemory* vacationMemory = nullptr;  // not owned; no vacation replies without one
  VSieveLimits limits;
};

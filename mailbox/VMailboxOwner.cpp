#include "mailbox/VMailboxOwner.h"

#include <algorithm>

std::uint32_t NextUIDValidity(std::optional<std::int64_t> lastIssued, std::uint32_t now) {
  std::int64_t value = std::max<std::int64_t>(now / 4, 1);
  if (lastIssued && *lastIssued >= value) {
    value = *lastIssued + 1;
  }
  // Past the 32-bit range there is nothing unused left above; start again low rather
  // than give 0 (this takes a clock thousands of years ahead).
  if (value > UINT32_MAX) {
    value = 1;
  }
  return static_cast<std::uint32_t>(value);
}

#pragma once
// The memory of vacation replies a run reads and adds to (VSieveInterpreter,
// VSieveVacation). Its owner decides where it lives and which lock guards it.

#include <cstdint>
#include <optional>
#include <string_view>

// Where vacation replies are remembered: one entry per sender and handle. The caller keeps it
// (in the account's folder); tests keep it in memory.
class VSieveVacationMemory {
 public:
  virtual ~VSieveVacationMemory() = default;
  // When a reply to `sender` (lower case) under `handle` was last sent, if ever.
  virtual std::optional<std::int64_t> lastReply(std::string_view sender,
                                                std::string_view handle) = 0;
  virtual void recordReply(std::string_view sender, std::string_view handle, std::int64_t when) = 0;
};

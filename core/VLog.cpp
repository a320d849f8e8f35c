/*
 * Defines the process log pointer and server log level, the number conversions of VLogArg, and a
 * VLog::log that does nothing.
 */
#include "core/VLog.h"

std::atomic<VLog*> SystemLog{nullptr};
std::atomic<int> theServerLogLevel{5};

std::int64_t VLogArg::asSigned() const {
  return kind_ == Kind::kUnsigned ? static_cast<std::int64_t>(unsigned_) : signed_;
}

std::uint64_t VLogArg::asUnsigned() const {
  return kind_ == Kind::kSigned ? static_cast<std::uint64_t>(signed_) : unsigned_;
}

void VLog::log(const char*, const char*, int, std::string_view, std::span<const VLogArg>) {}

#pragma once
// VThrowingLog: a log for tests of the server's long-lived threads. Writing a line whose format
// was armed throws std::bad_alloc, once per arming, as a line whose text cannot be allocated
// would; so a test can make one step of a thread's loop fail and see whether the thread goes
// on. Every line, thrown or not, is counted and passed on to another log when one is given.
// Header-only; any thread.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VLog.h"

class VThrowingLog : public VLog {
 public:
  explicit VThrowingLog(VLog* next = nullptr) : next_(next) {}

  // The next line written with exactly this format throws.
  void arm(std::string format) {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_.push_back(std::move(format));
  }
  // Armings not yet used up.
  std::size_t armed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return armed_.size();
  }
  // Lines written with this format.
  std::size_t count(std::string_view format) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<std::size_t>(std::count(written_.begin(), written_.end(), format));
  }

  void log(const char* source, const char* lineName, int level, std::string_view format,
           std::span<const VLogArg> args) override {
    bool fail = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      written_.emplace_back(format);
      const auto found = std::find(armed_.begin(), armed_.end(), format);
      if (found != armed_.end()) {
        armed_.erase(found);
        fail = true;
      }
    }
    if (next_ != nullptr) {
      next_->log(source, lineName, level, format, args);
    }
    if (fail) {
      throw std::bad_alloc();
    }
  }

 private:
  VLog* next_;  // not owned; outlives this log
  mutable std::mutex mutex_;
  std::vector<std::string> armed_;    // guarded by mutex_
  std::vector<std::string> written_;  // guarded by mutex_
};

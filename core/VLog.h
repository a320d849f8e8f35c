#pragma once
// VLog: where every component sends its diagnostics. Callers never touch a file: they use
// ServerLog (source "SYSTEM", filtered by theServerLogLevel) or LogLine (for code that filters
// by its own level, like modules and sessions). Any thread may log at any time.
//
// Format directives (each consumes the arguments listed, in order):
//   %s text, escaped        %S "(" text ")", nothing for a null text
//   %p bytes, escaped       %P bytes as " XX" upper-case hex pairs
//   %d signed decimal       %u unsigned decimal        %x lower-case hexadecimal
//   %f "[" queue file number "]"                        %c one character, escaped
//   %e, %E "Error Code=" number                         %i "[a.b.c.d]" from a host-order IPv4,
//                                                       or "[" text "]" from an address text
//   %% "%"   %A %M %R %a %r nothing   any other "%?" gives "?" and consumes nothing
// Escaping: bytes 32 to 126 stay, CR, LF, TAB become \r \n \t, others \ddd (three digits).
// A line holds at most about 200 bytes; what does not fit is cut, and the line ends with CR LF.
//
// SystemLog is null until the process log exists (and in unit tests): logging then does nothing.

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Raw bytes for %p (escaped) and %P (hexadecimal).
struct VLogBytes {
  const void* data;
  std::size_t size;
};

// One argument of a log call. Holds views only: valid for the duration of the call.
class VLogArg {
 public:
  enum class Kind { kSigned, kUnsigned, kText, kBytes };

  template <std::integral T>
  VLogArg(T value) {  // NOLINT: implicit on purpose
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      signed_ = static_cast<std::int64_t>(value);
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = static_cast<std::uint64_t>(value);
    }
  }
  // A null pointer is "no text": %s prints nothing, %S prints nothing at all.
  VLogArg(const char* text)  // NOLINT: implicit on purpose
      : kind_(Kind::kText),
        text_(text != nullptr ? std::string_view(text) : std::string_view()),
        isNull_(text == nullptr) {}
  VLogArg(std::string_view text) : kind_(Kind::kText), text_(text) {}    // NOLINT: implicit
  VLogArg(const std::string& text) : kind_(Kind::kText), text_(text) {}  // NOLINT: implicit
  VLogArg(VLogBytes bytes)                                               // NOLINT: implicit
      : kind_(Kind::kBytes),
        text_(static_cast<const char*>(bytes.data), bytes.data != nullptr ? bytes.size : 0),
        isNull_(bytes.data == nullptr) {}

  Kind kind() const { return kind_; }
  bool isNumber() const { return kind_ == Kind::kSigned || kind_ == Kind::kUnsigned; }
  std::int64_t asSigned() const;     // numbers only; unsigned values are reinterpreted
  std::uint64_t asUnsigned() const;  // numbers only; negative values are reinterpreted
  std::string_view asText() const { return text_; }  // texts and bytes
  bool isNull() const { return isNull_; }

 private:
  Kind kind_ = Kind::kSigned;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  std::string_view text_;
  bool isNull_ = false;
};

// Log levels, the same numbering everywhere: a source writes a line when the line's level is
// at most the source's configured level.
inline constexpr int kLogCrashesOnly = 0;
inline constexpr int kLogFailures = 1;
inline constexpr int kLogMajor = 2;
inline constexpr int kLogProblems = 3;
inline constexpr int kLogLowLevel = 4;
inline constexpr int kLogAllInfo = 5;
// Menu texts of the levels, indexed by level.
inline constexpr std::array<const char*, 6> kLogLevelNames = {
    "Crashes Only", "Failures", "Major & Failures", "Problems", "Low Level", "All Info"};

class VLog {
 public:
  virtual ~VLog() = default;
  // Formats and stores one line. `source` null means "SYSTEM"; `lineName` null means none.
  // Level filtering is the caller's job. Never fails from the caller's point of view.
  virtual void log(const char* source, const char* lineName, int level, std::string_view format,
                   std::span<const VLogArg> args);

 protected:
  VLog() = default;
};

// The process log; owned by the start-up code, which clears this before destroying it.
extern std::atomic<VLog*> SystemLog;
// Level of the "SYSTEM" source (ServerLog); 5 at start, "LogLevel" of the main settings.
extern std::atomic<int> theServerLogLevel;

// Logs through SystemLog without level filtering (the caller has filtered).
template <typename... Args>
void LogLine(const char* source, const char* lineName, int level, std::string_view format,
             const Args&... args) {
  VLog* log = SystemLog.load(std::memory_order_acquire);
  if (log == nullptr) {
    return;
  }
  const std::array<VLogArg, sizeof...(Args)> argv{VLogArg(args)...};
  log->log(source, lineName, level, format, std::span<const VLogArg>(argv));
}

// Logs with source "SYSTEM" when `level` is at most theServerLogLevel.
template <typename... Args>
void ServerLog(int level, std::string_view format, const Args&... args) {
  if (level <= theServerLogLevel.load(std::memory_order_relaxed)) {
    LogLine("SYSTEM", nullptr, level, format, args...);
  }
}

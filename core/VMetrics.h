#pragma once
// VMetrics: the counters behind the monitoring page "metrics" (Prometheus text format).
// Counting is one relaxed atomic increment on the path that counts, from any thread; the
// page reads the counters and asks the queue and the modules for the gauges when it is
// requested. Counters start at 0 with the process and are never reset; the message counts are
// also kept for the current UTC day (VDayCounter), which start at 0 again each midnight.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

enum class VMetricProtocol { kSMTP, kPOP, kIMAP, kHTTP, kPWD, kSIEVE };
inline constexpr std::size_t kMetricProtocols = 6;
// Why a mail client's command was refused, from its SMTP reply code.
enum class VRefusalReason {
  kRelayDenied,
  kBlackListed,
  kUnknownRecipient,
  kTooLarge,
  kDNS,
  kOther
};
// How a recipient address ended.
enum class VAddressOutcome { kDeliveredLocally, kRelayed, kFailed };

class VMetrics {
 public:
  static void CountReceived();
  static void CountRefused(VRefusalReason reason);
  // An SMTP refusal by its reply code.
  static void CountRefusedCode(int code);
  // `module` is the module that finished the address ("SMTP", "LOCAL"; "SYSTEM" for none);
  // a failure is counted under it as its reason.
  static void CountAddress(VAddressOutcome outcome, std::string_view module);
  static void CountRefusedLogin(VMetricProtocol protocol);
  // A login refused at once by the login throttle (its address failed too often).
  static void CountThrottledLogin(VMetricProtocol protocol);
  // A login that waited because its account failed too often.
  static void CountSlowedLogin();
  // A message or recipient refused by an account's daily sending limit.
  static void CountSendingLimited();

  // What the page shows beside the counters, filled by the layers that know it.
  struct Gauges {
    std::int64_t queueLength = 0;
    std::int64_t oldestAgeSeconds = 0;
    std::int64_t openSessions[kMetricProtocols] = {};  // by VMetricProtocol
  };
  // The message counters as they stand, for the traffic overview.
  struct Totals {
    std::uint64_t received = 0;
    std::uint64_t delivered = 0;  // recipients delivered into local mailboxes
    std::uint64_t relayed = 0;
    std::uint64_t refused = 0;  // SMTP refusals, every reason
  };
  static Totals CurrentTotals();
  // The same counts for the UTC day of `now` only.
  static Totals TodayTotals(std::time_t now);
  // The page in Prometheus text exposition format (version 0.0.4).
  static std::string Exposition(const Gauges& gauges);
};

#include "core/VMetrics.h"

#include <array>
#include <atomic>
#include <ctime>

#include "core/VDayCounter.h"

namespace {

constexpr std::array<std::string_view, kMetricProtocols> kProtocolNames = {
    "smtp", "pop3", "imap", "http", "password", "sieve"};
constexpr std::array<std::string_view, 6> kRefusalNames = {
    "relay_denied", "blacklisted", "unknown_recipient", "too_large", "dns", "other"};
// The modules that finish addresses, and a place for anything else.
constexpr std::array<std::string_view, 3> kFailureModules = {"SMTP", "LOCAL", "SYSTEM"};

struct VCounters {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> deliveredLocally{0};
  std::atomic<std::uint64_t> relayed{0};
  std::array<std::atomic<std::uint64_t>, kRefusalNames.size()> refused{};
  std::array<std::atomic<std::uint64_t>, kFailureModules.size()> failed{};
  std::array<std::atomic<std::uint64_t>, kProtocolNames.size()> refusedLogins{};
  std::array<std::atomic<std::uint64_t>, kProtocolNames.size()> throttledLogins{};
  std::atomic<std::uint64_t> slowedLogins{0};
  std::atomic<std::uint64_t> sendingLimited{0};
  // The same message counts for the current UTC day (the start page's "today").
  VDayCounter receivedToday;
  VDayCounter deliveredToday;
  VDayCounter relayedToday;
  VDayCounter refusedToday;
};

VCounters& Counters() {
  static VCounters counters;
  return counters;
}

void Add(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Read(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Sample(std::string& out, std::string_view name, std::string_view label, std::string_view value,
            std::int64_t number) {
  out.append(name);
  if (!label.empty()) {
    out.append("{").append(label).append("=\"").append(value).append("\"}");
  }
  out.append(" ").append(std::to_string(number)).append("\n");
}

// A counter without labels: its family and its one sample.
void Counter(std::string& out, std::string_view name, std::string_view help,
             const std::atomic<std::uint64_t>& count) {
  Family(out, name, "counter", help);
  Sample(out, name, "", "", static_cast<std::int64_t>(Read(count)));
}

// A counter with one sample per name, labelled `label`.
template <std::size_t N>
void LabelledCounter(std::string& out, std::string_view name, std::string_view help,
                     std::string_view label, const std::array<std::string_view, N>& names,
                     const std::array<std::atomic<std::uint64_t>, N>& counts) {
  Family(out, name, "counter", help);
  for (std::size_t i = 0; i < N; ++i) {
    Sample(out, name, label, names[i], static_cast<std::int64_t>(Read(counts[i])));
  }
}

}  // namespace

void VMetrics::CountReceived() {
  Add(Counters().received);
  Counters().receivedToday.add(std::time(nullptr));
}

void VMetrics::CountRefused(VRefusalReason reason) {
  Add(Counters().refused[static_cast<std::size_t>(reason)]);
  Counters().refusedToday.add(std::time(nullptr));
}

void VMetrics::CountRefusedCode(int code) {
  switch (code) {
    case 571:
      CountRefused(VRefusalReason::kRelayDenied);
      break;
    case 581:
    case 591:
    case 592:
      CountRefused(VRefusalReason::kBlackListed);
      break;
    case 550:
    case 551:
      CountRefused(VRefusalReason::kUnknownRecipient);
      break;
    case 552:
      CountRefused(VRefusalReason::kTooLarge);
      break;
    case 471:
    case 472:
    case 572:
      CountRefused(VRefusalReason::kDNS);
      break;
    default:
      CountRefused(VRefusalReason::kOther);
      break;
  }
}

void VMetrics::CountAddress(VAddressOutcome outcome, std::string_view module) {
  VCounters& counters = Counters();
  switch (outcome) {
    case VAddressOutcome::kDeliveredLocally:
      Add(counters.deliveredLocally);
      counters.deliveredToday.add(std::time(nullptr));
      return;
    case VAddressOutcome::kRelayed:
      Add(counters.relayed);
      counters.relayedToday.add(std::time(nullptr));
      return;
    case VAddressOutcome::kFailed:
      break;
  }
  std::size_t slot = kFailureModules.size() - 1;
  for (std::size_t i = 0; i < kFailureModules.size(); ++i) {
    if (kFailureModules[i] == module) {
      slot = i;
    }
  }
  Add(counters.failed[slot]);
}

void VMetrics::CountRefusedLogin(VMetricProtocol protocol) {
  Add(Counters().refusedLogins[static_cast<std::size_t>(protocol)]);
}

void VMetrics::CountThrottledLogin(VMetricProtocol protocol) {
  Add(Counters().throttledLogins[static_cast<std::size_t>(protocol)]);
}

void VMetrics::CountSlowedLogin() {
  Add(Counters().slowedLogins);
}

void VMetrics::CountSendingLimited() {
  Add(Counters().sendingLimited);
}

VMetrics::Totals VMetrics::CurrentTotals() {
  const VCounters& counters = Counters();
  Totals totals;
  totals.received = Read(counters.received);
  totals.delivered = Read(counters.deliveredLocally);
  totals.relayed = Read(counters.relayed);
  for (const std::atomic<std::uint64_t>& refused : counters.refused) {
    totals.refused += Read(refused);
  }
  return totals;
}

VMetrics::Totals VMetrics::TodayTotals(std::time_t now) {
  const VCounters& counters = Counters();
  return {.received = counters.receivedToday.today(now),
          .delivered = counters.deliveredToday.today(now),
          .relayed = counters.relayedToday.today(now),
          .refused = counters.refusedToday.today(now)};
}

std::string VMetrics::Exposition(const Gauges& gauges) {
  const VCounters& counters = Counters();
  std::string out;
  Counter(out, "zelmora_messages_received_total",
          "Messages accepted from SMTP clients into the queue.", counters.received);
  Counter(out, "zelmora_recipients_relayed_total", "Recipients handed to another mail server.",
          counters.relayed);
  Counter(out, "zelmora_recipients_delivered_locally_total",
          "Recipients stored in a local mailbox.", counters.deliveredLocally);
  LabelledCounter(out, "zelmora_recipients_failed_total",
                  "Recipients given up, by the module that gave up.", "module", kFailureModules,
                  counters.failed);
  LabelledCounter(out, "zelmora_smtp_refused_total",
                  "Senders and recipients refused to SMTP clients, by reason.", "reason",
                  kRefusalNames, counters.refused);
  Family(out, "zelmora_queue_messages", "gauge", "Messages in the queue.");
  Sample(out, "zelmora_queue_messages", "", "", gauges.queueLength);
  Family(out, "zelmora_queue_oldest_age_seconds", "gauge",
         "Age of the oldest message in the queue; 0 when it is empty.");
  Sample(out, "zelmora_queue_oldest_age_seconds", "", "", gauges.oldestAgeSeconds);
  Family(out, "zelmora_open_sessions", "gauge", "Client sessions open, by protocol.");
  for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
    Sample(out, "zelmora_open_sessions", "protocol", kProtocolNames[i], gauges.openSessions[i]);
  }
  LabelledCounter(out, "zelmora_logins_refused_total", "Logins refused, by protocol.", "protocol",
                  kProtocolNames, counters.refusedLogins);
  LabelledCounter(out, "zelmora_logins_throttled_total",
                  "Logins refused at once because their address failed too often, by protocol.",
                  "protocol", kProtocolNames, counters.throttledLogins);
  Counter(out, "zelmora_logins_slowed_total",
          "Logins that waited because their account failed too often.", counters.slowedLogins);
  Counter(out, "zelmora_sending_limited_total",
          "Messages and recipients of logged-in senders refused by a daily sending limit.",
          counters.sendingLimited);
  return out;
}

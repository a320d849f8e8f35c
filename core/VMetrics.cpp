#include "core/VMetrics.h"

#include <array>
#include <atomic>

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

}  // namespace

void VMetrics::CountReceived() {
  Add(Counters().received);
}

void VMetrics::CountRefused(VRefusalReason reason) {
  Add(Counters().refused[static_cast<std::size_t>(reason)]);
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
      return;
    case VAddressOutcome::kRelayed:
      Add(counters.relayed);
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

std::string VMetrics::Exposition(const Gauges& gauges) {
  const VCounters& counters = Counters();
  std::string out;
  Family(out, "zelmora_messages_received_total", "counter",
         "Messages accepted from SMTP clients into the queue.");
  Sample(out, "zelmora_messages_received_total", "", "",
         static_cast<std::int64_t>(Read(counters.received)));
  Family(out, "zelmora_recipients_relayed_total", "counter",
         "Recipients handed to another mail server.");
  Sample(out, "zelmora_recipients_relayed_total", "", "",
         static_cast<std::int64_t>(Read(counters.relayed)));
  Family(out, "zelmora_recipients_delivered_locally_total", "counter",
         "Recipients stored in a local mailbox.");
  Sample(out, "zelmora_recipients_delivered_locally_total", "", "",
         static_cast<std::int64_t>(Read(counters.deliveredLocally)));
  Family(out, "zelmora_recipients_failed_total", "counter",
         "Recipients given up, by the module that gave up.");
  for (std::size_t i = 0; i < kFailureModules.size(); ++i) {
    Sample(out, "zelmora_recipients_failed_total", "module", kFailureModules[i],
           static_cast<std::int64_t>(Read(counters.failed[i])));
  }
  Family(out, "zelmora_smtp_refused_total", "counter",
         "Senders and recipients refused to SMTP clients, by reason.");
  for (std::size_t i = 0; i < kRefusalNames.size(); ++i) {
    Sample(out, "zelmora_smtp_refused_total", "reason", kRefusalNames[i],
           static_cast<std::int64_t>(Read(counters.refused[i])));
  }
  Family(out, "zelmora_queue_messages", "gauge", "Messages in the queue.");
  Sample(out, "zelmora_queue_messages", "", "", gauges.queueLength);
  Family(out, "zelmora_queue_oldest_age_seconds", "gauge",
         "Age of the oldest message in the queue; 0 when it is empty.");
  Sample(out, "zelmora_queue_oldest_age_seconds", "", "", gauges.oldestAgeSeconds);
  Family(out, "zelmora_open_sessions", "gauge", "Client sessions open, by protocol.");
  for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
    Sample(out, "zelmora_open_sessions", "protocol", kProtocolNames[i], gauges.openSessions[i]);
  }
  Family(out, "zelmora_logins_refused_total", "counter", "Logins refused, by protocol.");
  for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
    Sample(out, "zelmora_logins_refused_total", "protocol", kProtocolNames[i],
           static_cast<std::int64_t>(Read(counters.refusedLogins[i])));
  }
  Family(out, "zelmora_logins_throttled_total", "counter",
         "Logins refused at once because their address failed too often, by protocol.");
  for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
    Sample(out, "zelmora_logins_throttled_total", "protocol", kProtocolNames[i],
           static_cast<std::int64_t>(Read(counters.throttledLogins[i])));
  }
  Family(out, "zelmora_logins_slowed_total", "counter",
         "Logins that waited because their account failed too often.");
  Sample(out, "zelmora_logins_slowed_total", "", "",
         static_cast<std::int64_t>(Read(counters.slowedLogins)));
  Family(out, "zelmora_sending_limited_total", "counter",
         "Messages and recipients of logged-in senders refused by a daily sending limit.");
  Sample(out, "zelmora_sending_limited_total", "", "",
         static_cast<std::int64_t>(Read(counters.sendingLimited)));
  return out;
}

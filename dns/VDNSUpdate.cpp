#include "dns/VDNSUpdate.h"

#include <errno.h>
#include <sys/random.h>

#include <chrono>
#include <random>
#include <system_error>

#include "core/VLog.h"
#include "dns/VDNR.h"
#include "dns/VDNSExchange.h"
#include "dns/VDNSMessageReader.h"
#include "dns/VDNSPacket.h"
#include "dns/VDNSServers.h"
#include "dns/VDNSUpdate_private.h"

namespace {

constexpr std::uint16_t kTypeTXT = static_cast<std::uint16_t>(VDNSType::kTXT);

// Lines of the updates go with the resolver's, under its log level.
template <typename... Args>
void UpdateLog(int level, std::string_view lineName, std::string_view format, const Args&... args) {
  if (level > VDNR::logLevel()) {
    return;
  }
  const std::string name(lineName);
  LogLine("DNS-UPDATE", name.c_str(), level, format, args...);
}

// From the system's random source, as the resolver's: an off-path host cannot guess it.
std::uint16_t RandomIdentifier() {
  std::uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) {
    return id;
  }
  std::random_device device;
  return static_cast<std::uint16_t>(device());
}

std::uint64_t SecondsNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string WithoutTrailingDot(std::string_view name) {
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  return std::string(name);
}

// "delete TXT a.example.test, add 2 TXT a.example.test": the changes for the log, runs of
// the same kind, type and name counted.
std::string Summary(std::span<const VDNSUpdateChange> changes) {
  std::string text;
  for (std::size_t i = 0; i < changes.size();) {
    std::size_t run = 1;
    while (i + run < changes.size() && changes[i + run].kind == changes[i].kind &&
           changes[i + run].type == changes[i].type && changes[i + run].name == changes[i].name) {
      ++run;
    }
    const char* verb = changes[i].kind == VDNSUpdateChange::Kind::kAdd ? "add" : "delete";
    text += (text.empty() ? "" : ", ") + std::string(verb) + " " +
            (run > 1 ? std::to_string(run) + " " : "") + DNSTypeName(changes[i].type) + " " +
            changes[i].name;
    i += run;
  }
  return text;
}

// Sends the update: over UDP when it fits a datagram, then over TCP when the answer is
// truncated or does not come (an update applied twice changes nothing more); over TCP alone
// when it is larger.
VResult<std::vector<std::uint8_t>> Send(const VDNSServer& server,
                                        std::span<const std::uint8_t> message,
                                        std::string_view zone) {
  const auto deadline = [] { return VDNSExchangeClock::now() + VDNR::attemptTimeout(); };
  if (message.size() <= VDNSUpdate::kUDPMessageMax) {
    VDNSExchangeResult overUDP = ExchangeDNSOverUDP(server, message, deadline());
    if (!overUDP.failure && !IsTruncatedDNSResponse(overUDP.answer)) {
      return std::move(overUDP.answer);
    }
    UpdateLog(kLogLowLevel, zone, "%s over UDP; trying TCP",
              overUDP.failure ? "no answer" : "truncated answer");
  }
  VDNSExchangeResult overTCP = ExchangeDNSOverTCP(server, message, deadline());
  if (overTCP.failure) {
    if (overTCP.failure->error == ETIMEDOUT) {
      return VStatus::Error("DNS update timeout");
    }
    return VStatus::Error("cannot reach the name server (" + std::string(overTCP.failure->what) +
                          ": " + std::generic_category().message(overTCP.failure->error) + ")");
  }
  return std::move(overTCP.answer);
}

// Whether `answer` is the server's answer to `message`: an UPDATE response with its identifier.
bool AnswersUpdate(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> message) {
  if (answer.size() < kDNSHeaderSize || DNSMessageID(answer) != DNSMessageID(message)) {
    return false;
  }
  const unsigned flags = (unsigned{answer[2]} << 8) | answer[3];
  return (flags & 0x8000) != 0 && ((flags >> 11) & 0xF) == kDNSOpcodeUpdate;
}

// Why a checked answer refuses the update, or OK. A signed update's answer must be validly
// signed; an unsigned answer's code is still named, since it says what went wrong.
VStatus JudgeAnswer(std::span<const std::uint8_t> answer, const std::optional<VTSIGKey>& key,
                    std::string_view requestMAC) {
  const std::uint16_t rcode = answer[3] & 0xF;
  if (key) {
    const VTSIGVerdict verdict = VerifyDNSResponse(answer, *key, requestMAC, SecondsNow());
    if (!verdict.status.ok()) {
      if (verdict.error == 0 && rcode != 0) {
        return VStatus::Error(DNSUpdateCodeText(rcode) + " (" + verdict.status.text() + ")");
      }
      return verdict.status;
    }
  }
  if (rcode != 0) {
    return VStatus::Error(DNSUpdateCodeText(rcode));
  }
  return VStatus::OK();
}

}  // namespace

VStatus VDNSUpdate::SetTXT(std::string_view name, std::uint32_t ttl,
                           std::span<const std::string> values) {
  const std::string owner = WithoutTrailingDot(name);
  std::vector<VDNSUpdateChange> changes;
  changes.push_back({VDNSUpdateChange::Kind::kDeleteRRset, owner, kTypeTXT, 0, {}});
  for (const std::string& value : values) {
    changes.push_back({VDNSUpdateChange::Kind::kAdd, owner, kTypeTXT, ttl, TXTRecordData(value)});
  }
  return Apply(changes);
}

VStatus VDNSUpdate::DeleteTXT(std::string_view name) {
  const VDNSUpdateChange change{
      VDNSUpdateChange::Kind::kDeleteRRset, WithoutTrailingDot(name), kTypeTXT, 0, {}};
  return Apply(std::span<const VDNSUpdateChange>(&change, 1));
}

VStatus VDNSUpdate::Apply(std::span<const VDNSUpdateChange> changes) {
  return Apply(MainSettings(), changes);
}

VStatus VDNSUpdate::Apply(const VDNSUpdateSettings& settings,
                          std::span<const VDNSUpdateChange> changes) {
  if (changes.empty()) {
    return VStatus::Error("no changes");
  }
  const std::string& firstName = changes.front().name;
  const auto failed = [](std::string_view lineName, std::string text) {
    UpdateLog(kLogProblems, lineName, "%s", text);
    return VStatus::Error(std::move(text));
  };
  const std::optional<VDNSServer> server = ParseDNSServer(settings.server);
  if (!server) {
    return failed(firstName, "dynamic DNS updates are off (DNSUpdateServer is empty)");
  }
  VResult<std::optional<VTSIGKey>> key = LoadDNSUpdateKey(settings);
  if (!key.ok()) {
    return failed(firstName, "DNS update of " + firstName + ": " + key.status().text());
  }
  VResult<std::string> zone = settings.zone;
  if (settings.zone.empty()) {
    zone = FindZone(firstName, [](std::string_view name) { return VDNR::hasSOARecord(name); });
  }
  if (!zone.ok()) {
    return failed(firstName, "DNS update of " + firstName + ": " + zone.status().text());
  }
  const std::string where =
      "DNS update of " + zone.value() + " at " + DNSServerToString(*server) + ": ";
  VResult<std::vector<std::uint8_t>> message =
      EncodeDNSUpdate(RandomIdentifier(), zone.value(), changes);
  if (!message.ok()) {
    return failed(zone.value(), where + message.status().text());
  }
  std::string requestMAC;
  if (key.value()) {
    VResult<std::string> mac = SignDNSMessage(message.value(), *key.value(), SecondsNow());
    if (!mac.ok()) {
      return failed(zone.value(), where + "the key: " + mac.status().text());
    }
    requestMAC = std::move(mac.value());
  }
  VResult<std::vector<std::uint8_t>> answer = Send(*server, message.value(), zone.value());
  if (!answer.ok()) {
    return failed(zone.value(), where + answer.status().text());
  }
  if (!AnswersUpdate(answer.value(), message.value())) {
    return failed(zone.value(), where + "the name server's answer is not one to the update");
  }
  if (VStatus verdict = JudgeAnswer(answer.value(), key.value(), requestMAC); !verdict.ok()) {
    return failed(zone.value(), where + verdict.text());
  }
  // Log lines are cut at their length limit: the changes, which may be many, come last.
  UpdateLog(kLogMajor, zone.value(), "updated at %s %s: %s", DNSServerToString(*server),
            key.value() ? "with key " + key.value()->name : std::string("unsigned"),
            Summary(changes));
  return VStatus::OK();
}

VResult<std::vector<std::string>> VDNSUpdate::ReadRecords(const VDNSUpdateSettings& settings,
                                                          std::string_view name,
                                                          std::uint16_t type) {
  const std::optional<VDNSServer> server = ParseDNSServer(settings.server);
  if (!server) {
    return VStatus::Error("dynamic DNS updates are off (DNSUpdateServer is empty)");
  }
  const std::string owner = WithoutTrailingDot(name);
  VResult<std::vector<std::uint8_t>> query =
      EncodeDNSQuery(RandomIdentifier(), owner, static_cast<VDNSType>(type));
  if (!query.ok()) {
    return query.status();
  }
  VResult<std::vector<std::uint8_t>> answer = Send(*server, query.value(), owner);
  if (!answer.ok()) {
    return answer.status();
  }
  if (!DNSResponseMatchesQuery(answer.value(), query.value())) {
    return VStatus::Error("the name server's answer is not one to the question");
  }
  VResult<VDNSMessage> message = ReadDNSMessage(answer.value());
  if (!message.ok()) {
    return message.status();
  }
  constexpr unsigned kNXDomain = 3;
  if (message.value().rcode() == kNXDomain) {
    return std::vector<std::string>();
  }
  if (message.value().rcode() != 0) {
    return VStatus::Error("DNS answer " +
                          DNSUpdateCodeText(static_cast<std::uint16_t>(message.value().rcode())));
  }
  std::vector<std::string> records;
  for (const VDNSMessageRecord& record : message.value().answers) {
    if (record.type == type && SameDNSName(record.owner, owner)) {
      const auto* data = answer.value().data() + record.dataOffset;
      records.emplace_back(reinterpret_cast<const char*>(data), record.dataLength);
    }
  }
  return records;
}

// The vacation checks, in the order that costs least: the return path, the marks of automatic
// and list mail, the recipient fields, then the memory of earlier replies.

#include "mailbox/VSieveVacation.h"

#include <algorithm>

#include "mailbox/VSieveAddress.h"

namespace {

constexpr std::int64_t kDaySeconds = 24 * 60 * 60;

// RFC 2369 and RFC 2919 fields that mark list mail.
constexpr const char* kListFields[] = {"List-Id",          "List-Help", "List-Subscribe",
                                       "List-Unsubscribe", "List-Post", "List-Owner",
                                       "List-Archive"};
// Recipient fields in which the account must be named (RFC 5230 section 4.5).
constexpr const char* kRecipientFields[] = {"To",        "Cc",        "Bcc",
                                            "Resent-To", "Resent-Cc", "Resent-Bcc"};

std::string TrimBlanks(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t");
  const std::size_t last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Senders that are programs, not people (RFC 5230 section 4.6).
bool IsProgramSender(const std::string& sender) {
  const std::string local = SieveLower(SieveLocalPart(sender));
  return local == "mailer-daemon" || local == "listserv" || local == "majordomo" ||
         local.rfind("owner-", 0) == 0 ||
         (local.size() > 8 && local.compare(local.size() - 8, 8, "-request") == 0);
}

std::string AutomaticMark(const VSieveMessage& message) {
  for (const std::string& value : message.headerValues("Auto-Submitted")) {
    if (SieveLower(TrimBlanks(value)).rfind("no", 0) != 0) {
      return "the message is automatic (Auto-Submitted)";
    }
  }
  for (const char* field : kListFields) {
    if (!message.headerValues(field).empty()) {
      return std::string("the message comes from a list (") + field + ")";
    }
  }
  for (const std::string& value : message.headerValues("Precedence")) {
    const std::string precedence = SieveLower(TrimBlanks(value));
    if (precedence == "bulk" || precedence == "list" || precedence == "junk") {
      return "the message has Precedence: " + precedence;
    }
  }
  return {};
}

// FNV-1a: a stable key for the default handle, not a protection of anything.
std::string DefaultHandle(const VSieveVacationRequest& request) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto add = [&hash](std::string_view text) {
    for (const char c : text) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    hash = (hash ^ 0xFFu) * 1099511628211ULL;
  };
  add(request.reason);
  add(request.subject.value_or(""));
  add(request.from.value_or(""));
  add(request.mime ? "mime" : "");
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int shift = 60; shift >= 0; shift -= 4) {
    text += kDigits[(hash >> shift) & 0xF];
  }
  return text;
}

}  // namespace

VSieveVacationDecision DecideSieveVacation(const VSieveMessage& message,
                                           const VSieveEnvironment& environment,
                                           const VSieveVacationRequest& request) {
  VSieveVacationDecision decision;
  const std::string sender = message.envelopeFrom();
  if (sender.empty() || sender == "<>") {
    decision.whyNot = "the message is a bounce (empty return path)";
    return decision;
  }
  if (IsProgramSender(sender)) {
    decision.whyNot = "the return path is a program's (" + sender + ")";
    return decision;
  }
  if (decision.whyNot = AutomaticMark(message); !decision.whyNot.empty()) {
    return decision;
  }
  std::vector<std::string> own;
  for (const std::string& address : environment.userAddresses) {
    own.push_back(SieveLower(address));
  }
  for (const std::string& address : request.addresses) {
    own.push_back(SieveLower(address));
  }
  const std::string lowerSender = SieveLower(sender);
  if (std::find(own.begin(), own.end(), lowerSender) != own.end()) {
    decision.whyNot = "the message comes from the account itself";
    return decision;
  }
  bool named = false;
  for (const char* field : kRecipientFields) {
    for (const std::string& value : message.headerValues(field)) {
      for (const std::string& address : SieveHeaderAddresses(value)) {
        named = named || std::find(own.begin(), own.end(), SieveLower(address)) != own.end();
      }
    }
  }
  if (!named) {
    decision.whyNot = "the account is not named in To, Cc or Bcc";
    return decision;
  }
  const VSieveLimits& limits = environment.limits;
  const auto days = static_cast<int>(std::clamp<std::uint64_t>(
      request.days.value_or(static_cast<std::uint64_t>(limits.vacationDaysDefault)),
      static_cast<std::uint64_t>(limits.vacationDaysMin),
      static_cast<std::uint64_t>(limits.vacationDaysMax)));
  const std::string handle = request.handle.value_or(DefaultHandle(request));
  if (environment.vacationMemory == nullptr) {
    decision.whyNot = "no memory of vacation replies";
    return decision;
  }
  const std::optional<std::int64_t> last =
      environment.vacationMemory->lastReply(lowerSender, handle);
  if (last && environment.now < *last + days * kDaySeconds) {
    decision.whyNot = "already replied to " + sender + " within " + std::to_string(days) + " days";
    return decision;
  }
  VSieveVacationReply reply;
  reply.to = sender;
  // :from, else the account's main address, else the first of :addresses.
  const std::vector<std::string>& mains =
      environment.userAddresses.empty() ? request.addresses : environment.userAddresses;
  reply.from = request.from.value_or(mains.empty() ? std::string() : mains.front());
  if (request.subject) {
    reply.subject = *request.subject;
  } else {
    const std::vector<std::string> subjects = message.headerValues("Subject");
    reply.subject = "Auto: " + (subjects.empty() ? std::string() : TrimBlanks(subjects[0]));
  }
  reply.reason = request.reason;
  reply.mime = request.mime;
  const std::vector<std::string> ids = message.headerValues("Message-ID");
  reply.inReplyTo = ids.empty() ? std::string() : TrimBlanks(ids[0]);
  reply.handle = handle;
  reply.days = days;
  decision.reply = std::move(reply);
  return decision;
}

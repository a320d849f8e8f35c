// The vacation checks, in the order that costs least: the return path, the marks of automatic
// and list mail, our verdict on the sender, the recipient fields, the memory of earlier
// replies, then the budget (asked last, since asking counts).

#include "mailbox/VSieveVacation.h"

#include <algorithm>

#include "mailbox/VSieveAddress.h"
#include "mailbox/VSieveCommands.h"
#include "mailbox/VSieveLexer.h"
#include "queue/VSenderVerdict.h"

namespace {

// One day in seconds. It is multiplied by the clamped :days to get the length of the period during
// which a sender gets no second reply, so 3 days gives 259200 seconds.
constexpr std::int64_t kDaySeconds = 24 * 60 * 60;

// RFC 2369 and RFC 2919 fields that mark list mail.
constexpr const char* kListFields[] = {"List-Id",          "List-Help", "List-Subscribe",
                                       "List-Unsubscribe", "List-Post", "List-Owner",
                                       "List-Archive"};
// Recipient fields in which the account must be named (RFC 5230 section 4.5).
constexpr const char* kRecipientFields[] = {"To",        "Cc",        "Bcc",
                                            "Resent-To", "Resent-Cc", "Resent-Bcc"};

// Strips only spaces and tabs from both ends, so "  a b\t" becomes "a b". A text made only of
// blanks gives an empty string, because find_first_not_of then returns npos.
std::string TrimBlanks(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t");
  const std::size_t last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Senders that are programs, not people (RFC 5230 section 4.6).
bool IsProgramSender(const std::string& sender) {
  // Compares the lowercased local part, so "MAILER-DAEMON@x" matches. "owner-list" matches by its
  // prefix and "list-request" by its suffix. The size check needs more than 8 characters, so a
  // bare "-request" does not count.
  const std::string local = SieveLower(SieveLocalPart(sender));
  return local == "mailer-daemon" || local == "listserv" || local == "majordomo" ||
         local.rfind("owner-", 0) == 0 ||
         (local.size() > 8 && local.compare(local.size() - 8, 8, "-request") == 0);
}

// Returns the first reason found, checked in this order: Auto-Submitted, then the list fields,
// then Precedence. It returns an empty string when none applies, and the caller treats empty as
// "no mark". An Auto-Submitted value whose trimmed, lowercased text starts with "no" does not
// count as automatic.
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

// Why our own checks say the return path is not the sender's; empty when they do not.
std::string ForgedSender(const VSieveMessage& message, const VSieveEnvironment& environment) {
  // Without an authserv id there is no way to tell our own results from another host's, so no
  // sender is ever judged forged.
  if (environment.authservID.empty()) {
    return {};
  }
  // Only the first Authentication-Results field is passed on. ForgedSenderReason receives our
  // authserv id along with it.
  const std::vector<std::string> results = message.headerValues(tAuthenticationResults);
  return results.empty() ? std::string() : ForgedSenderReason(results[0], environment.authservID);
}

// An injected maySendAs callback decides alone when it is set. Otherwise only the account's
// userAddresses count, compared case-insensitively. The script's :addresses are never consulted
// here.
bool MayReplyFrom(const VSieveEnvironment& environment, std::string_view address) {
  if (environment.maySendAs) {
    return environment.maySendAs(address);
  }
  const std::string lower = SieveLower(address);
  return std::any_of(environment.userAddresses.begin(), environment.userAddresses.end(),
                     [&lower](const std::string& own) { return SieveLower(own) == lower; });
}

// A display name as a quoted string (RFC 5322 3.2.4): what could end it is escaped.
std::string QuotedName(std::string_view name) {
  // For example, the name Sales, "Team" becomes "Sales, \"Team\"": each quote and backslash gets a
  // backslash in front of it.
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}

// Walks the commands depth-first through every block and stops at the first fault. The status
// check at the top of each iteration makes the loop return once a nested call has set an error.
void CheckVacationFrom(const std::vector<VSieveCommand>& commands,
                       const std::set<std::string>& extensions,
                       const std::function<bool(std::string_view)>& maySendAs, VStatus& status) {
  for (const VSieveCommand& c : commands) {
    if (!status.ok()) {
      return;
    }
    if (c.name == "vacation") {
      // The rule for vacation is looked up as a command and dereferenced without a null check. If
      // the arguments fail to split, the command is skipped here and no :from is checked.
      const VSieveCommandRule* rule = FindSieveRule("vacation", false);
      const VResult<VSieveArguments> arguments =
          SplitSieveArguments(c.arguments, *rule, extensions, c.line);
      const VSieveArgument* from = arguments.ok() ? arguments.value().value(":from") : nullptr;
      if (from != nullptr) {
        const std::string& text = from->strings.front();
        // A :from is checked now only when its text cannot change at run time. That is the case
        // when the script lacks "variables" or the text has no "${".
        const bool literal =
            extensions.count("variables") == 0 || text.find("${") == std::string::npos;
        const std::optional<VSieveVacationFrom> parsed = ParseSieveVacationFrom(text);
        // A :from is refused when it does not parse as exactly one address, or when the parsed
        // address is not one the account may send as.
        if (literal && (!parsed || !maySendAs(parsed->address))) {
          status = VStatus::Error(SieveErrorText(
              from->line, "vacation :from \"" + text +
                              "\" is not one address this account may send as (its own, or one "
                              "of its SendAs addresses)"));
          return;
        }
      }
    }
    CheckVacationFrom(c.block, extensions, maySendAs, status);
  }
}

// FNV-1a: a stable key for the default handle, not a protection of anything.
std::string DefaultHandle(const VSieveVacationRequest& request) {
  // The 64-bit FNV-1a starting value and multiplier. The same request fields always give the same
  // handle.
  std::uint64_t hash = 14695981039346656037ULL;
  auto add = [&hash](std::string_view text) {
    for (const char c : text) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    // A 0xFF byte is mixed in after each field. Without it, reason "ab" with subject "" and reason
    // "a" with subject "b" would hash the same byte stream.
    hash = (hash ^ 0xFFu) * 1099511628211ULL;
  };
  add(request.reason);
  add(request.subject.value_or(""));
  add(request.from.value_or(""));
  add(request.mime ? "mime" : "");
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // Writes the 64-bit hash as 16 lowercase hex digits, most significant first, four bits per step.
  for (int shift = 60; shift >= 0; shift -= 4) {
    text += kDigits[(hash >> shift) & 0xF];
  }
  return text;
}

}  // namespace

// Each check returns as soon as it fails, with whyNot set. The checks that need no lookup come
// first. The memory is read near the end, and admitReply is called last.
VSieveVacationDecision DecideSieveVacation(const VSieveMessage& message,
                                           const VSieveEnvironment& environment,
                                           const VSieveVacationRequest& request) {
  VSieveVacationDecision decision;
  const std::string sender = message.envelopeFrom();
  // Both an empty envelope sender and the literal "<>" count as a bounce.
  if (sender.empty() || sender == "<>") {
    decision.whyNot = "the message is a bounce (empty return path)";
    return decision;
  }
  if (IsProgramSender(sender)) {
    decision.whyNot = "the return path is a program's (" + sender + ")";
    return decision;
  }
  // The assignment in the if-initialiser stores AutomaticMark's reason directly as whyNot. An
  // empty reason lets the checks go on.
  if (decision.whyNot = AutomaticMark(message); !decision.whyNot.empty()) {
    return decision;
  }
  if (const std::string forged = ForgedSender(message, environment); !forged.empty()) {
    decision.whyNot = "the return path " + sender + " is likely forged: " + forged;
    return decision;
  }
  // The account's own addresses are the userAddresses plus the script's :addresses, all
  // lowercased. They serve both the self-sender check and the recipient check.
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
        // Every address in every recipient field is parsed. Once one matches, named stays true.
        named = named || std::find(own.begin(), own.end(), SieveLower(address)) != own.end();
      }
    }
  }
  if (!named) {
    decision.whyNot = "the account is not named in To, Cc or Bcc";
    return decision;
  }
  const VSieveLimits& limits = environment.limits;
  // The requested or default :days is clamped into the limits before the cast to int. With the
  // limits the tests run under, 0 becomes 1 and 1000 becomes 90.
  const auto days = static_cast<int>(std::clamp<std::uint64_t>(
      request.days.value_or(static_cast<std::uint64_t>(limits.vacationDaysDefault)),
      static_cast<std::uint64_t>(limits.vacationDaysMin),
      static_cast<std::uint64_t>(limits.vacationDaysMax)));
  // DefaultHandle is computed even when a handle is given, because value_or evaluates its argument
  // first.
  const std::string handle = request.handle.value_or(DefaultHandle(request));
  if (environment.vacationMemory == nullptr) {
    decision.whyNot = "no memory of vacation replies";
    return decision;
  }
  const std::optional<std::int64_t> last =
      environment.vacationMemory->lastReply(lowerSender, handle);
  // With a last reply at 1000 and 3 days, a message at 260199 is refused and one at 260200 (1000 +
  // 259200) gets a reply.
  if (last && environment.now < *last + days * kDaySeconds) {
    decision.whyNot = "already replied to " + sender + " within " + std::to_string(days) + " days";
    return decision;
  }
  if (environment.userAddresses.empty()) {
    decision.whyNot = "the account has no address to reply from";
    return decision;
  }
  VSieveVacationReply reply;
  // The reply goes to the return path as written. Only the memory key is lowercased.
  reply.to = sender;
  // :from when the account may send as it, else the account's main address. :addresses
  // never make an address the account's: the script names them.
  reply.from = environment.userAddresses.front();
  if (request.from) {
    const std::optional<VSieveVacationFrom> from = ParseSieveVacationFrom(*request.from);
    if (from && MayReplyFrom(environment, from->address)) {
      // Uses the rebuilt field, not the script's text, so the value that was checked is the value
      // that is sent.
      reply.from = from->field;
    } else {
      decision.note = ":from \"" + *request.from +
                      "\" is not an address of the account; the reply comes from " + reply.from;
    }
  }
  reply.subject = request.subject.value_or(std::string(tSieveVacationSubject));
  reply.reason = request.reason;
  reply.mime = request.mime;
  const std::vector<std::string> ids = message.headerValues("Message-ID");
  // Takes the first Message-ID, trimmed of blanks, or leaves it empty when the message has none.
  reply.inReplyTo = ids.empty() ? std::string() : TrimBlanks(ids[0]);
  reply.handle = handle;
  reply.days = days;
  // Called only once a reply is otherwise due, so no refused or skipped message uses the budget.
  // On refusal the :from note is dropped and the budget's text becomes whyNot.
  if (environment.admitReply) {
    if (const VStatus admitted = environment.admitReply(); !admitted.ok()) {
      decision.whyNot = admitted.text();
      decision.note.clear();
      return decision;
    }
  }
  decision.reply = std::move(reply);
  return decision;
}

std::optional<VSieveVacationFrom> ParseSieveVacationFrom(std::string_view text) {
  // The address as every other reader of the field will see it: one address, nothing else.
  const std::vector<std::string> addresses = SieveHeaderAddresses(text);
  // The address must be the only one SieveHeaderAddresses finds, and it must pass
  // IsSieveRedirectAddress.
  if (addresses.size() != 1 || !IsSieveRedirectAddress(addresses.front())) {
    return std::nullopt;
  }
  const std::string& address = addresses.front();
  const std::string trimmed = TrimBlanks(std::string(text));
  const std::size_t open = trimmed.find('<');
  // Without "<", the trimmed text must be the address itself. Anything more, such as a comment
  // after it, is refused.
  if (open == std::string::npos) {
    if (trimmed != address) {
      return std::nullopt;  // comments, a group, a route...
    }
    return VSieveVacationFrom{address, address};
  }
  // From the first "<" to the end, the text must be exactly "<address>". Nothing may follow the
  // closing ">".
  if (trimmed.compare(open, std::string::npos, "<" + address + ">") != 0) {
    return std::nullopt;
  }
  std::string name = TrimBlanks(trimmed.substr(0, open));
  // Removes the outer quotes of a quoted display name. A backslash makes the next character
  // literal, unless that character is the closing quote.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string unquoted;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] == '\\' && i + 2 < name.size()) {
        ++i;
      }
      unquoted += name[i];
    }
    name = std::move(unquoted);
  }
  // A name that looks like an address would show a reader another sender.
  if (name.find_first_of("<>@\r\n") != std::string::npos) {
    return std::nullopt;
  }
  return VSieveVacationFrom{
      address, name.empty() ? "<" + address + ">" : QuotedName(name) + " <" + address + ">"};
}

// Starts from OK, and CheckVacationFrom overwrites the status with the first fault it finds, if
// any.
VStatus CheckSieveVacationFrom(const VSieveScript& script,
                               const std::function<bool(std::string_view address)>& maySendAs) {
  VStatus status = VStatus::OK();
  CheckVacationFrom(script.commands, script.extensions, maySendAs, status);
  return status;
}

/*
 * Keeps the process-wide filter configuration and runs each SMTP stage of a session through a
 * chain of VMilter connections, in configured order. setSettings parses a new list and swaps it in
 * under a lock. Create copies the current list into a chain, so a running session keeps the
 * filters it started with. The chain records the connect data, the HELO name, the MAIL and each
 * recipient the chain accepted. A filter whose connection failed can then be reopened and replayed
 * up to the current stage. Flags on each member track whether it is done for the session or the
 * message, skips the body, or needs an abort.
 */
#include "filter/VMilterChain.h"

#include <atomic>
#include <mutex>

#include "core/VLog.h"
#include "core/VSettings.h"
#include "core/VUtilities_Text.h"

namespace {

// The list is replaced whole and never changed in place. A reader copies the pointer under the
// lock and then keeps an unchanging list.
std::mutex theConfigLock;  // guards theConfigs (a leaf)
std::shared_ptr<const std::vector<VMilterConfig>> theConfigs =
    std::make_shared<std::vector<VMilterConfig>>();
// Atomic, so forSubmissions reads it without the lock.
std::atomic<bool> theForSubmissions{true};

// A shape check only: a known prefix, at least one character after the first colon, and at most
// 255 characters, so "unix:" alone is refused. Ports and hosts are checked by resolution at
// connect time.
bool IsFilterAddress(std::string_view address) {
  return (address.starts_with("inet:") || address.starts_with("inet6:") ||
          address.starts_with("unix:") || address.starts_with("local:")) &&
         address.find(':') + 1 < address.size() && address.size() <= 255;
}

// One entry of "Milters": a text (the address) or a dictionary.
VResult<VMilterConfig> ReadEntry(const VSettingsValue& entry) {
  // A plain string takes every default. A dictionary can set each field, with every time-out
  // limited to between 1 and kTimeOutMax.
  VMilterConfig config;
  if (const std::string* address = entry.asString()) {
    config.address = *address;
  } else if (const VSettings* dictionary = entry.asDictionary()) {
    std::string action = "tempfail";
    if (!dictionary->getString(config.address, 255, VMilterChain::keyAddress) ||
        !dictionary->getTimeDelta(config.connectTimeOut, 1, VMilterChain::kTimeOutMax,
                                  VMilterChain::keyConnectTimeOut) ||
        !dictionary->getTimeDelta(config.commandTimeOut, 1, VMilterChain::kTimeOutMax,
                                  VMilterChain::keyCommandTimeOut) ||
        !dictionary->getTimeDelta(config.endTimeOut, 1, VMilterChain::kTimeOutMax,
                                  VMilterChain::keyEndTimeOut) ||
        !dictionary->getString(action, 16, VMilterChain::keyDefaultAction)) {
      return VStatus::Error("a Milters entry has a value out of range");
    }
    // Compared without case. Any value other than the three names refuses the entry.
    if (EqualStringsNoCase(action, "accept")) {
      config.defaultAction = VMilterDefault::kAccept;
    } else if (EqualStringsNoCase(action, "reject")) {
      config.defaultAction = VMilterDefault::kReject;
    } else if (!EqualStringsNoCase(action, "tempfail")) {
      return VStatus::Error("DefaultAction must be \"tempfail\", \"accept\" or \"reject\"");
    }
  } else {
    return VStatus::Error("a Milters entry is neither an address nor a dictionary");
  }
  if (!IsFilterAddress(config.address)) {
    return VStatus::Error("filter address '" + config.address +
                          "' is not \"inet:HOST:PORT\" or \"unix:PATH\"");
  }
  return config;
}

// The inverse of ReadEntry's parsing, used when writing the settings back.
const char* ActionName(VMilterDefault action) {
  switch (action) {
    case VMilterDefault::kAccept:
      return "accept";
    case VMilterDefault::kReject:
      return "reject";
    case VMilterDefault::kTempFail:
      break;
  }
  return "tempfail";
}

}  // namespace

// ---- Settings ----------------------------------------------------------------------------

bool VMilterChain::setSettings(const VSettings* settings) {
  // The new list is built completely before the lock is taken. Any bad entry returns false and
  // leaves the current configuration in force. A null `settings` installs an empty list and sets
  // forSubmissions to true.
  auto configs = std::make_shared<std::vector<VMilterConfig>>();
  bool forSubmissions = true;
  if (settings != nullptr) {
    forSubmissions = theForSubmissions.load();
    if (!settings->getBoolean(forSubmissions, ruleMiltersForSubmissions)) {
      return false;
    }
    if (const VSettingsValue* list = settings->find(keyMilters)) {
      const VSettingsArray* entries = list->asArray();
      if (entries == nullptr) {
        LogLine("SMTP", nullptr, kLogFailures, "Milters must be a list");
        return false;
      }
      for (const VSettingsValue& entry : *entries) {
        VResult<VMilterConfig> config = ReadEntry(entry);
        if (!config.ok()) {
          LogLine("SMTP", nullptr, kLogFailures, "Milters refused: %s", config.status().text());
          return false;
        }
        configs->push_back(std::move(config.value()));
      }
    }
  }
  // Both values are replaced under the one lock.
  std::lock_guard<std::mutex> guard(theConfigLock);
  theConfigs = std::move(configs);
  theForSubmissions = forSubmissions;
  return true;
}

void VMilterChain::getSettings(VSettings& settings) {
  VSettingsArray list;
  for (const VMilterConfig& config : *configured()) {
    const VMilterConfig defaults;
    // An entry at all the defaults is written as its bare address, and any other as a dictionary
    // with every field. Both forms read back through ReadEntry to the same config.
    if (config.connectTimeOut == defaults.connectTimeOut &&
        config.commandTimeOut == defaults.commandTimeOut &&
        config.endTimeOut == defaults.endTimeOut &&
        config.defaultAction == defaults.defaultAction) {
      list.emplace_back(config.address);
      continue;
    }
    VSettings entry;
    entry.addString(config.address, keyAddress);
    entry.addTimeDelta(config.connectTimeOut, keyConnectTimeOut);
    entry.addTimeDelta(config.commandTimeOut, keyCommandTimeOut);
    entry.addTimeDelta(config.endTimeOut, keyEndTimeOut);
    entry.addString(ActionName(config.defaultAction), keyDefaultAction);
    list.emplace_back(std::move(entry));
  }
  settings.addArray(std::move(list), keyMilters);
  settings.addBoolean(forSubmissions(), keyMiltersForSubmissions);
}

std::shared_ptr<const std::vector<VMilterConfig>> VMilterChain::configured() {
  std::lock_guard<std::mutex> guard(theConfigLock);
  return theConfigs;
}

bool VMilterChain::forSubmissions() {
  return theForSubmissions.load();
}

// ---- The chain ---------------------------------------------------------------------------

std::unique_ptr<VMilterChain> VMilterChain::Create() {
  const std::shared_ptr<const std::vector<VMilterConfig>> configs = configured();
  // With no filters configured there is no chain (nullptr), and the caller runs without filtering.
  if (configs->empty()) {
    return nullptr;
  }
  return std::unique_ptr<VMilterChain>(new VMilterChain(*configs));
}

VMilterChain::VMilterChain(const std::vector<VMilterConfig>& configs) {
  for (const VMilterConfig& config : configs) {
    members_.push_back(Member{std::make_unique<VMilter>(config)});
  }
}

// Open messages are aborted before each filter is told to quit.
VMilterChain::~VMilterChain() {
  abortMessage();
  for (Member& member : members_) {
    member.milter->quit();
  }
}

// An empty value removes the macro, so empty macros are never sent.
void VMilterChain::setMacro(const std::string& name, std::string value) {
  if (value.empty()) {
    macros_.erase(name);
  } else {
    macros_[name] = std::move(value);
  }
}

// Returns macros in the order of `names`; names with no value are left out.
VMilterMacros VMilterChain::macrosFor(std::initializer_list<const char*> names) const {
  VMilterMacros macros;
  for (const char* name : names) {
    const auto found = macros_.find(std::string_view(name));
    if (found != macros_.end()) {
      macros.emplace_back(found->first, found->second);
    }
  }
  return macros;
}

// The failure text names the filter's address with its last error. Kinds other than reject,
// tempfail and discard leave the outcome's kind as constructed.
VMilterOutcome VMilterChain::outcomeOf(const Member& member, const VMilterVerdict& verdict) {
  VMilterOutcome outcome;
  outcome.reply = verdict.reply;
  if (verdict.failed) {
    outcome.failure = member.milter->config().address + ": " + member.milter->lastError();
  }
  switch (verdict.kind) {
    case VMilterVerdict::Kind::kReject:
      outcome.kind = VMilterOutcome::Kind::kReject;
      break;
    case VMilterVerdict::Kind::kTempFail:
      outcome.kind = VMilterOutcome::Kind::kTempFail;
      break;
    case VMilterVerdict::Kind::kDiscard:
      outcome.kind = VMilterOutcome::Kind::kDiscard;
      break;
    default:
      break;
  }
  return outcome;
}

// Only a filter that was closed, in a session whose connect was seen, is reopened. Connect is
// replayed, then HELO if the stage is past it and a name was given. At or before MAIL there is no
// transaction to replay. This relies on the order of the Stage values.
bool VMilterChain::reopen(Member& member, Stage stage, VMilterVerdict& verdict) {
  if (member.milter->isOpen() || !connected_) {
    return true;
  }
  // The macros take their current values, which may differ from those the first connect sent.
  verdict = member.milter->connect(macrosFor({"j", "{daemon_name}", "v", "_", "{client_addr}",
                                              "{client_name}", "{client_port}", "{if_addr}"}),
                                   hostName_, family_, port_, address_);
  if (verdict.kind == VMilterVerdict::Kind::kContinue && stage > Stage::kHelo &&
      !heloName_.empty()) {
    verdict = member.milter->helo(macrosFor({"{tls_version}", "{cipher}"}), heloName_);
  }
  if (verdict.kind != VMilterVerdict::Kind::kContinue) {
    return false;
  }
  return stage <= Stage::kMail || replayTransaction(member, verdict);
}

// Replays the stored MAIL, then each recipient the chain had accepted, with the macros and
// arguments they were first sent with.
bool VMilterChain::replayTransaction(Member& member, VMilterVerdict& verdict) {
  using Kind = VMilterVerdict::Kind;
  if (!mail_) {
    return true;
  }
  verdict = member.milter->mail(mail_->macros, mail_->args);
  if (verdict.kind != Kind::kContinue) {
    return false;
  }
  for (const SentStep& recipient : recipients_) {
    verdict = member.milter->recipient(recipient.macros, recipient.args);
    // A recipient the client was told is taken stays taken; the filter may still refuse the
    // whole message later.
    const bool refusedAgain =
        !verdict.failed && (verdict.kind == Kind::kReject || verdict.kind == Kind::kTempFail);
    // Example: a live filter refusing a recipient again (reject, not failed) is tolerated. A
    // failed filter's default, an accept or a discard stops the replay and becomes the verdict.
    if (verdict.kind != Kind::kContinue && !refusedAgain) {
      return false;
    }
  }
  verdict = {};
  return true;
}

template <typename Call>
VMilterOutcome VMilterChain::run(Stage stage, Call call) {
  // Connect and HELO ignore doneForMessage, so a filter that accepted one message still sees the
  // session stages.
  const bool sessionStage = stage == Stage::kConnect || stage == Stage::kHelo;
  for (Member& member : members_) {
    // Members are visited in order. The first whose verdict is a reject, tempfail or discard ends
    // the stage, and later members are not called for it.
    if (member.doneForSession || (!sessionStage && member.doneForMessage)) {
      continue;
    }
    VMilterVerdict verdict;
    if (stage != Stage::kConnect && !reopen(member, stage, verdict)) {
      // A filter connected again that refuses the client now refuses the message.
    } else {
      verdict = call(member);
    }
    // After a message stage, a member counts as inside a message only while its connection is
    // open, so abortMessage does not reach filters that failed.
    if (!sessionStage) {
      member.inMessage = member.milter->isOpen();
    }
    switch (verdict.kind) {
      case VMilterVerdict::Kind::kContinue:
        continue;
      case VMilterVerdict::Kind::kSkip:
        member.skipBody = true;
        continue;
      case VMilterVerdict::Kind::kAccept:
        (sessionStage ? member.doneForSession : member.doneForMessage) = true;
        // A failed filter whose default is accept lets mail through unfiltered, so it is logged.
        if (verdict.failed) {
          LogLine("SMTP", nullptr, kLogProblems, "mail filter %s failed (%s): accepted",
                  member.milter->config().address, member.milter->lastError());
        }
        continue;
      default:
        member.doneForMessage = true;
        return outcomeOf(member, verdict);
    }
  }
  return {};
}

VMilterOutcome VMilterChain::connect(std::string_view hostName, char family, std::uint16_t port,
                                     std::string_view address) {
  // Kept so that reopen can replay the connect to a filter that fails later.
  connected_ = true;
  hostName_ = std::string(hostName);
  family_ = family;
  port_ = port;
  address_ = std::string(address);
  const VMilterMacros macros = macrosFor({"j", "{daemon_name}", "v", "_", "{client_addr}",
                                          "{client_name}", "{client_port}", "{if_addr}"});
  return run(Stage::kConnect, [&](Member& member) {
    return member.milter->connect(macros, hostName, family, port, address);
  });
}

VMilterOutcome VMilterChain::helo(std::string_view name) {
  heloName_ = std::string(name);
  const VMilterMacros macros = macrosFor({"{tls_version}", "{cipher}"});
  return run(Stage::kHelo, [&](Member& member) { return member.milter->helo(macros, name); });
}

VMilterOutcome VMilterChain::mail(const std::vector<std::string>& args) {
  // Any earlier message is aborted first, so filters forget it before this MAIL. mail_ is set
  // before run because the call reads it, and replays of later stages use it too.
  abortMessage();
  mail_ = SentStep{macrosFor({"i", "{auth_type}", "{auth_authen}", "{mail_addr}"}), args};
  return run(Stage::kMail,
             [&](Member& member) { return member.milter->mail(mail_->macros, mail_->args); });
}

VMilterOutcome VMilterChain::recipient(const std::vector<std::string>& args) {
  const VMilterMacros macros = macrosFor({"{rcpt_addr}", "{rcpt_mailer}"});
  VMilterOutcome outcome = run(
      Stage::kRecipient, [&](Member& member) { return member.milter->recipient(macros, args); });
  // Only a recipient the whole chain continued on is stored, so replays send just the recipients
  // the client was told were taken.
  if (outcome.kind == VMilterOutcome::Kind::kContinue) {
    recipients_.push_back(SentStep{macros, args});
  }
  // A refused recipient is not a refused message: every filter goes on with the others.
  if (outcome.kind == VMilterOutcome::Kind::kReject ||
      outcome.kind == VMilterOutcome::Kind::kTempFail) {
    // run marked the refusing member as done for the message; clearing the flags lets it go on
    // with the other recipients.
    for (Member& member : members_) {
      member.doneForMessage = false;
    }
  }
  return outcome;
}

VMilterOutcome VMilterChain::data() {
  const VMilterMacros macros = macrosFor({"i"});
  return run(Stage::kData, [&](Member& member) { return member.milter->data(macros); });
}

VMilterOutcome VMilterChain::header(std::string_view name, std::string_view value) {
  return run(Stage::kHeader, [&](Member& member) { return member.milter->header(name, value); });
}

VMilterOutcome VMilterChain::endOfHeaders() {
  const VMilterMacros macros = macrosFor({"i"});
  return run(Stage::kEndOfHeaders,
             [&](Member& member) { return member.milter->endOfHeaders(macros); });
}

// True while any member still has this message and has not asked to skip the body; with none left,
// the caller need not send the body.
bool VMilterChain::wantsBody() const {
  for (const Member& member : members_) {
    if (!member.doneForSession && !member.doneForMessage && !member.skipBody) {
      return true;
    }
  }
  return false;
}

VMilterOutcome VMilterChain::body(std::string_view chunk) {
  return run(Stage::kBody, [&](Member& member) {
    // A member that asked to skip gets a continue without being contacted.
    return member.skipBody ? VMilterVerdict{} : member.milter->body(chunk);
  });
}

VMilterOutcome VMilterChain::endOfMessage(std::vector<VMilterReply>& changes,
                                          const VMilterChangeLimits& limits) {
  const VMilterMacros macros = macrosFor({"i"});
  // One budget is shared across the chain. Each filter gets what is left as its limit, and its
  // accepted changes are then taken off. Example: with 1000 bytes and a first filter whose changes
  // cost 300, the next filter may use 700.
  VMilterChangeLimits left = limits;
  VMilterOutcome outcome = run(Stage::kEndOfMessage, [&](Member& member) {
    std::vector<VMilterReply> own;
    // Changes are collected per filter, and only a filter that did not fail adds them to
    // `changes`, in member order.
    VMilterVerdict verdict = member.milter->endOfMessage(macros, own, left);
    member.inMessage = false;
    if (!verdict.failed) {
      for (VMilterReply& change : own) {
        (void)left.take(change);  // it fitted: the filter checked it against `left`
        changes.push_back(std::move(change));
      }
    }
    return verdict;
  });
  // Message flags are cleared for the next transaction, while doneForSession is kept.
  for (Member& member : members_) {
    member.doneForMessage = false;
    member.skipBody = false;
    member.inMessage = false;
  }
  mail_.reset();
  recipients_.clear();
  return outcome;
}

// Only members inside a message are sent an abort, but every member's message flags are cleared,
// and the stored transaction is dropped.
void VMilterChain::abortMessage() {
  for (Member& member : members_) {
    if (member.inMessage) {
      member.milter->abort();
    }
    member.inMessage = false;
    member.doneForMessage = false;
    member.skipBody = false;
  }
  mail_.reset();
  recipients_.clear();
}

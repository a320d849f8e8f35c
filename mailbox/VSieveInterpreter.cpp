// The run of a script: control commands, the actions and their rules of combination
// (RFC 5228 section 4, RFC 5429 section 2, RFC 3894), the limits, and the implicit keep.

#include "mailbox/VSieveInterpreter.h"

#include <algorithm>
#include <chrono>

#include "mailbox/VSieveAddress.h"
#include "mailbox/VSieveLexer.h"
#include "mailbox/VSieveVacation.h"

namespace {

using Kind = VSieveAction::Kind;

// Only keep and fileinto count as delivery for the reject rules; redirect does not.
bool Delivers(Kind kind) {
  return kind == Kind::kKeep || kind == Kind::kFileinto;
}
bool Rejects(Kind kind) {
  return kind == Kind::kReject || kind == Kind::kEreject;
}

}  // namespace

// kStop and kNext both count as success. failed_ is checked as well because tests return a bool,
// not a Flow, and report faults only through failed_. On failure the notes are dropped too, and
// nothing goes into the vacation memory.
VSieveOutcome VSieveInterpreter::Run(const VSieveScript& script, const VSieveMessage& message,
                                     const VSieveEnvironment& environment) {
  VSieveInterpreter run(script, message, environment);
  const Flow flow = run.block(script.commands);
  VSieveOutcome outcome;
  if (flow == Flow::kFail || run.failed_) {
    // Whatever the script decided before the fault is dropped: the message stays in INBOX.
    VSieveAction keep;
    keep.implicit = true;
    outcome.actions.push_back(std::move(keep));
    outcome.error = run.error_;
    return outcome;
  }
  outcome.actions = std::move(run.actions_);
  outcome.notes = std::move(run.notes_);
  for (const VSieveAction& action : outcome.actions) {
    if (action.kind == Kind::kVacation) {
      // Replies are remembered only after a successful run, with the recipient lowercased.
      environment.vacationMemory->recordReply(SieveLower(action.vacation.to),
                                              action.vacation.handle, environment.now);
    }
  }
  // The implicit keep comes last and takes the flags held in flags_ at the end of the run.
  if (!run.keepCancelled_) {
    VSieveAction keep;
    keep.implicit = true;
    keep.flags = run.flagsOf(run.flags_);
    outcome.actions.push_back(std::move(keep));
  }
  return outcome;
}

// clockMilliseconds reads environment_, so environment_ must be declared before startedAt_ in the
// class, because members are initialized in declaration order. Variables are on only when the
// script required "variables".
VSieveInterpreter::VSieveInterpreter(const VSieveScript& script, const VSieveMessage& message,
                                     const VSieveEnvironment& environment)
    : script_(script),
      message_(message),
      environment_(environment),
      variables_(script.extensions.count("variables") != 0),
      startedAt_(clockMilliseconds()) {}

// The clock can be injected; otherwise steady_clock is used, which wall-clock changes do not move.
std::int64_t VSieveInterpreter::clockMilliseconds() const {
  if (environment_.clockMilliseconds) {
    return environment_.clockMilliseconds();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Only the first fault is kept as the error; later calls just return kFail.
VSieveInterpreter::Flow VSieveInterpreter::fail(int line, std::string_view reason) {
  if (!failed_) {
    failed_ = true;
    error_ = SieveErrorText(line, reason);
  }
  return Flow::kFail;
}

// The step budget is checked on every call. The stop flag and the time limit are read only on the
// first call and then on every kWatchInterval-th call, because stepCalls_ is incremented after the
// comparison.
bool VSieveInterpreter::step(int line, std::uint64_t count) {
  steps_ += count;
  if (steps_ > environment_.limits.stepsMax) {
    fail(line, "the script ran too long (more than " +
                   std::to_string(environment_.limits.stepsMax) + " steps)");
    return false;
  }
  // Calls come at most a comparison apart, and a comparison stops at the step budget, so
  // looking now and then bounds how long a stop or the time limit waits.
  if (stepCalls_++ % kWatchInterval != 0) {
    return true;
  }
  if (environment_.stopFlag != nullptr && environment_.stopFlag->load()) {
    fail(line, "stopped: the server is stopping");
    return false;
  }
  const std::int64_t millisecondsMax = environment_.limits.millisecondsMax;
  if (clockMilliseconds() - startedAt_ > millisecondsMax) {
    fail(line, "the script ran too long (more than " + std::to_string(millisecondsMax) + " ms)");
    return false;
  }
  return true;
}

// If the split fails, an empty VSieveArguments comes back.
VSieveArguments VSieveInterpreter::split(const std::vector<VSieveArgument>& arguments,
                                         std::string_view name, bool isTest, int line) const {
  // The script was checked against the same table, so the split cannot fail here.
  VResult<VSieveArguments> result =
      SplitSieveArguments(arguments, *FindSieveRule(name, isTest), script_.extensions, line);
  return result.ok() ? std::move(result.value()) : VSieveArguments();
}

// chainTaken follows one if/elsif/else chain, and each "if" starts a new chain. For "if false {A}
// elsif true {B} else {C}", B runs and C is skipped. kStop and kFail from nested blocks pass
// straight up.
VSieveInterpreter::Flow VSieveInterpreter::block(const std::vector<VSieveCommand>& commands) {
  bool chainTaken = false;  // an if/elsif of the current chain ran its block
  for (const VSieveCommand& c : commands) {
    if (!step(c.line)) {
      return Flow::kFail;
    }
    Flow flow = Flow::kNext;
    if (c.name == "if" || c.name == "elsif") {
      if (c.name == "if") {
        chainTaken = false;
      }
      if (!chainTaken) {
        const bool holds = test(c.tests.front());
        if (failed_) {
          return Flow::kFail;
        }
        if (holds) {
          chainTaken = true;
          flow = block(c.block);
        }
      }
    } else if (c.name == "else") {
      if (!chainTaken) {
        flow = block(c.block);
      }
      chainTaken = true;
    } else {
      flow = command(c);
    }
    if (flow != Flow::kNext) {
      return flow;
    }
  }
  return Flow::kNext;
}

VSieveInterpreter::Flow VSieveInterpreter::command(const VSieveCommand& c) {
  // Arguments are split before the name is matched, even for require and stop.
  const VSieveArguments arguments = split(c.arguments, c.name, false, c.line);
  if (c.name == "require") {
    return Flow::kNext;
  }
  if (c.name == "stop") {
    return Flow::kStop;
  }
  if (c.name == "keep") {
    return keep(c, arguments);
  }
  if (c.name == "discard") {
    VSieveAction action;
    action.kind = Kind::kDiscard;
    action.line = c.line;
    keepCancelled_ = true;
    return add(std::move(action));
  }
  if (c.name == "fileinto") {
    return fileinto(c, arguments);
  }
  if (c.name == "redirect") {
    return redirect(c, arguments);
  }
  if (c.name == "reject" || c.name == "ereject") {
    return reject(c, arguments);
  }
  if (c.name == "vacation") {
    return vacation(c, arguments);
  }
  if (c.name == "set") {
    set(arguments);
    return Flow::kNext;
  }
  if (c.name == "setflag" || c.name == "addflag" || c.name == "removeflag") {
    changeFlags(c, arguments);
    return Flow::kNext;
  }
  return fail(c.line, "the command " + c.name + " cannot run here");
}

// For each earlier action the conflict check runs before the duplicate check. A duplicate keeps
// the first action, with its flags and :copy, and does not count toward actionsMax. Two keeps have
// equal empty targets, so they collapse into one.
VSieveInterpreter::Flow VSieveInterpreter::add(VSieveAction action) {
  for (const VSieveAction& earlier : actions_) {
    const bool rejectAndDelivery = (Rejects(action.kind) && Delivers(earlier.kind)) ||
                                   (Delivers(action.kind) && Rejects(earlier.kind));
    const bool rejectAndVacation = (Rejects(action.kind) && earlier.kind == Kind::kVacation) ||
                                   (action.kind == Kind::kVacation && Rejects(earlier.kind));
    if (rejectAndDelivery || rejectAndVacation || (Rejects(action.kind) && Rejects(earlier.kind))) {
      return fail(action.line,
                  "reject cannot be combined with keep, fileinto, vacation or "
                  "another reject");
    }
    // The same delivery twice is done once (RFC 5228 section 2.10.3).
    if (action.kind == earlier.kind && action.target == earlier.target &&
        (action.kind == Kind::kKeep || action.kind == Kind::kFileinto ||
         action.kind == Kind::kRedirect || action.kind == Kind::kDiscard)) {
      return Flow::kNext;
    }
  }
  if (actions_.size() >= environment_.limits.actionsMax) {
    return fail(action.line,
                "more than " + std::to_string(environment_.limits.actionsMax) + " actions");
  }
  actions_.push_back(std::move(action));
  return Flow::kNext;
}

VSieveInterpreter::Flow VSieveInterpreter::keep(const VSieveCommand& c,
                                                const VSieveArguments& arguments) {
  VSieveAction action;
  action.kind = Kind::kKeep;
  action.line = c.line;
  // An explicit keep cancels the implicit one, so the keep is not stored twice.
  action.flags = flagsOf(flagText(arguments));
  keepCancelled_ = true;
  return add(std::move(action));
}

VSieveInterpreter::Flow VSieveInterpreter::fileinto(const VSieveCommand& c,
                                                    const VSieveArguments& arguments) {
  VSieveAction action;
  action.kind = Kind::kFileinto;
  action.line = c.line;
  // The mailbox name is expanded first, and the empty check runs on the expanded text.
  action.target = expand(arguments.positionals.front()->strings.front());
  if (action.target.empty()) {
    return fail(c.line, "fileinto needs a mailbox name");
  }
  action.copy = arguments.has(":copy");
  action.create = arguments.has(":create");
  action.flags = flagsOf(flagText(arguments));
  // fileinto :copy leaves the implicit keep in place.
  keepCancelled_ = keepCancelled_ || !action.copy;
  return add(std::move(action));
}

VSieveInterpreter::Flow VSieveInterpreter::redirect(const VSieveCommand& c,
                                                    const VSieveArguments& arguments) {
  VSieveAction action;
  action.kind = Kind::kRedirect;
  action.line = c.line;
  action.target = expand(arguments.positionals.front()->strings.front());
  if (!IsSieveRedirectAddress(action.target)) {
    return fail(c.line, "redirect to an incorrect address \"" + action.target + "\"");
  }
  action.copy = arguments.has(":copy");
  // A repeat of an earlier redirect to the same address does not count toward redirectsMax,
  // because add drops it as a duplicate. With redirectsMax 4, the fifth distinct address fails.
  const bool repeated =
      std::any_of(actions_.begin(), actions_.end(), [&action](const VSieveAction& earlier) {
        return earlier.kind == Kind::kRedirect && earlier.target == action.target;
      });
  if (!repeated && ++redirects_ > environment_.limits.redirectsMax) {
    return fail(c.line,
                "more than " + std::to_string(environment_.limits.redirectsMax) + " redirects");
  }
  keepCancelled_ = keepCancelled_ || !action.copy;
  return add(std::move(action));
}

VSieveInterpreter::Flow VSieveInterpreter::reject(const VSieveCommand& c,
                                                  const VSieveArguments& arguments) {
  VSieveAction action;
  action.kind = c.name == "reject" ? Kind::kReject : Kind::kEreject;
  action.line = c.line;
  action.target = expand(arguments.positionals.front()->strings.front());
  // An explicit keep conflicts; the implicit one is cancelled (RFC 5429 section 2.1).
  keepCancelled_ = true;
  return add(std::move(action));
}

VSieveInterpreter::Flow VSieveInterpreter::vacation(const VSieveCommand& c,
                                                    const VSieveArguments& arguments) {
  // Only a vacation that produced a reply is in actions_, so a second vacation after one that sent
  // nothing is allowed.
  for (const VSieveAction& earlier : actions_) {
    if (earlier.kind == Kind::kVacation) {
      return fail(c.line, "vacation used twice");
    }
  }
  VSieveVacationRequest request;
  request.reason = expand(arguments.positionals.front()->strings.front());
  if (const VSieveArgument* days = arguments.value(":days")) {
    request.days = days->number;
  }
  if (const VSieveArgument* subject = arguments.value(":subject")) {
    request.subject = expand(subject->strings.front());
  }
  if (const VSieveArgument* from = arguments.value(":from")) {
    request.from = expand(from->strings.front());
  }
  if (const VSieveArgument* addresses = arguments.value(":addresses")) {
    request.addresses = expand(addresses->strings);
  }
  request.mime = arguments.has(":mime");
  if (const VSieveArgument* handle = arguments.value(":handle")) {
    request.handle = expand(handle->strings.front());
  }
  // A reject in the same run forbids the reply; check before the memory records one.
  for (const VSieveAction& earlier : actions_) {
    if (Rejects(earlier.kind)) {
      return fail(c.line,
                  "reject cannot be combined with keep, fileinto, vacation or "
                  "another reject");
    }
  }
  // A decision without a reply becomes a log note, not a fault, and the run goes on.
  VSieveVacationDecision decision = DecideSieveVacation(message_, environment_, request);
  if (!decision.reply) {
    notes_.push_back(SieveErrorText(c.line, "no vacation reply: " + decision.whyNot));
    return Flow::kNext;
  }
  if (!decision.note.empty()) {
    notes_.push_back(SieveErrorText(c.line, decision.note));
  }
  VSieveAction action;
  action.kind = Kind::kVacation;
  action.line = c.line;
  // The target holds the recipient; add never treats two vacations as duplicates.
  action.target = decision.reply->to;
  action.vacation = std::move(*decision.reply);
  return add(std::move(action));
}

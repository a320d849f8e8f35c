#pragma once
// Runs a checked Sieve script (VSieveValidator::Compile) over one message and returns the
// actions it takes (VSieveAction.h), never performing them. A run that breaks a limit
// (actions, redirects, steps, time), is stopped by the server, or meets a run-time fault (a reject
// beside a keep, a bad redirect address) returns the implicit keep alone and the reason, so the
// message is never lost. One object per run; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/VSieveAction.h"
#include "mailbox/VSieveCommands.h"
#include "mailbox/VSieveEnvironment.h"
#include "mailbox/VSieveMatch.h"
#include "mailbox/VSieveMessage.h"
#include "mailbox/VSieveScript.h"

// The date parts of RFC 5260 section 4.2, for the "date" extension (VSieveInterpreter_Date.cpp).
// Whether `part` names one ("year", "date", "iso8601"...); letter case is ignored.
bool IsSieveDatePart(std::string_view part);
// A zone as :zone gives it, "+hhmm" or "-hhmm", in minutes east of UTC; none when malformed.
std::optional<int> ParseSieveZone(std::string_view zone);
// The part `part` of the moment `seconds` (since 1970) seen in the zone `zoneMinutes`; none
// for an unknown part.
std::optional<std::string> SieveDatePart(std::int64_t seconds, int zoneMinutes,
                                         std::string_view part);

class VSieveInterpreter {
 public:
  // step() looks at the stop flag and the clock at its first call and every this many after.
  static constexpr std::uint64_t kWatchInterval = 256;

  static VSieveOutcome Run(const VSieveScript& script, const VSieveMessage& message,
                           const VSieveEnvironment& environment);

 private:
  enum class Flow { kNext, kStop, kFail };

  VSieveInterpreter(const VSieveScript& script, const VSieveMessage& message,
                    const VSieveEnvironment& environment);
  Flow block(const std::vector<VSieveCommand>& commands);
  Flow command(const VSieveCommand& command);
  Flow fail(int line, std::string_view reason);
  // Adds `count` to the steps taken; false (the run failed) past the step budget, once the
  // server stops, or past the run's time (these two are looked at every kWatchInterval calls).
  bool step(int line, std::uint64_t count = 1);
  std::int64_t clockMilliseconds() const;
  // The checked arguments of a command or test, sorted by the table.
  VSieveArguments split(const std::vector<VSieveArgument>& arguments, std::string_view name,
                        bool isTest, int line) const;

  // Actions (VSieveInterpreter.cpp)
  Flow add(VSieveAction action);
  Flow keep(const VSieveCommand& command, const VSieveArguments& arguments);
  Flow fileinto(const VSieveCommand& command, const VSieveArguments& arguments);
  Flow redirect(const VSieveCommand& command, const VSieveArguments& arguments);
  Flow reject(const VSieveCommand& command, const VSieveArguments& arguments);
  Flow vacation(const VSieveCommand& command, const VSieveArguments& arguments);

  // Tests (VSieveInterpreter_Tests.cpp): false with failed_ set on a fault.
  bool test(const VSieveTest& test);
  // The values of the header fields named `name`; a lookup costs a step and each field found
  // one more. Empty with failed_ set past the budget.
  std::vector<std::string> fieldValues(std::string_view name, int line);
  bool matchValues(const VSieveTest& test, const VSieveArguments& arguments,
                   const std::vector<std::string>& values);
  VSieveMatcher matcher(const VSieveArguments& arguments);
  std::vector<std::string> addressValues(const VSieveArguments& arguments,
                                         const std::vector<std::string>& addresses);
  std::vector<std::string> bodyValues(const VSieveArguments& arguments);

  // Dates (VSieveInterpreter_Date.cpp): the value of currentdate's date part, and of date's
  // for each field of the header that holds a date; none when the part or the zone (made by
  // variables) is not one.
  std::vector<std::string> currentDateValues(const VSieveArguments& arguments);
  std::vector<std::string> headerDateValues(const VSieveArguments& arguments, int line);
  std::optional<int> dateZone(const VSieveArguments& arguments, std::int64_t moment);

  // Variables and flags (VSieveInterpreter_Variables.cpp)
  // Strings with ${...} references replaced when "variables" is required; the bytes made
  // count against the step budget.
  std::string expand(std::string_view text);
  std::vector<std::string> expand(const std::vector<std::string>& texts);
  void set(const VSieveArguments& arguments);
  void changeFlags(const VSieveCommand& command, const VSieveArguments& arguments);
  std::string variable(std::string_view name) const;
  void assign(std::string_view name, std::string value);
  std::vector<std::string> flagsOf(const std::string& text) const;
  // The text of :flags when given (expanded), else the internal variable.
  std::string flagText(const VSieveArguments& arguments);

  const VSieveScript& script_;
  const VSieveMessage& message_;
  const VSieveEnvironment& environment_;
  bool variables_;  // "variables" required: strings are expanded
  std::vector<VSieveAction> actions_;
  bool keepCancelled_ = false;
  std::size_t redirects_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t stepCalls_ = 0;
  std::int64_t startedAt_ = 0;  // clockMilliseconds() when the run began
  bool failed_ = false;
  std::string error_;
  std::vector<std::string> notes_;
  std::map<std::string, std::string> values_;  // lower-case name -> value
  std::vector<std::string> matchValues_;       // ${0} ... from the last :matches that matched
  std::string flags_;                          // imap4flags' internal variable
};

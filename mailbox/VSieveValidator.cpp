// The checks a script passes before it is stored or run. Every fault names the line of the
// command, test or argument it concerns, so an editor can point at it.

#include "mailbox/VSieveValidator.h"

#include "mailbox/VSieveAddress.h"
#include "mailbox/VSieveCommands.h"
#include "mailbox/VSieveInterpreter.h"
#include "mailbox/VSieveLexer.h"
#include "mailbox/VSieveMatch.h"
#include "mailbox/VSieveParser.h"

namespace {

VStatus Fault(int line, std::string_view reason) {
  return VStatus::Error(SieveErrorText(line, reason));
}

}  // namespace

// For example, "_a1" is a valid name, while "1a", "a-b" and "" are not. The first character may
// not be a digit.
bool IsSieveVariableName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  const char first = name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) {
    return false;
  }
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

VResult<VSieveScript> VSieveValidator::Compile(std::string_view text, std::size_t scriptMax) {
  if (text.size() > scriptMax) {
    return VStatus::Error(
        SieveErrorText(1, "script larger than " + std::to_string(scriptMax) + " bytes"));
  }
  VResult<VSieveScript> script = VSieveParser::Parse(text);
  if (!script.ok()) {
    return script;
  }
  if (VStatus status = Check(script.value()); !status.ok()) {
    return status;
  }
  return script;
}

// Extensions are cleared first, so checking a script again rebuilds them only from its own require
// commands.
VStatus VSieveValidator::Check(VSieveScript& script) {
  script.extensions.clear();
  VSieveValidator validator(script);
  return validator.commands(script.commands, true);
}

VStatus VSieveValidator::commands(const std::vector<VSieveCommand>& list, bool topLevel) {
  // require is accepted only at the top level and only before any other command. The first other
  // command turns this off for the rest of the list.
  bool requireAllowed = topLevel;
  std::string previous;
  for (const VSieveCommand& c : list) {
    if (c.name == "require") {
      if (!requireAllowed) {
        return Fault(c.line, "require must come before every other command");
      }
      const VSieveCommandRule* rule = FindSieveRule("require", false);
      VResult<VSieveArguments> arguments = SplitSieveArguments(c.arguments, *rule, {}, c.line);
      if (!arguments.ok()) {
        return arguments.status();
      }
      if (!c.tests.empty() || c.hasBlock) {
        return Fault(c.line, "require takes no test and no block");
      }
      // Each named extension is added as soon as it is found. The commands that follow are then
      // checked against the extensions required before them.
      for (const std::string& name : arguments.value().positionals.front()->strings) {
        if (!IsSieveExtension(name)) {
          return Fault(c.line, "unsupported extension \"" + name + "\"");
        }
        script_.extensions.insert(name);
      }
      previous = c.name;
      continue;
    }
    requireAllowed = false;
    // Each list starts with an empty previous name, so an else that opens a block is refused.
    if ((c.name == "elsif" || c.name == "else") && previous != "if" && previous != "elsif") {
      return Fault(c.line, c.name + " without a preceding if");
    }
    if (VStatus status = command(c); !status.ok()) {
      return status;
    }
    previous = c.name;
  }
  return VStatus::OK();
}

VStatus VSieveValidator::command(const VSieveCommand& c) {
  // When the name is not a command, a lookup as a test distinguishes "is a test" from "unknown
  // command".
  const VSieveCommandRule* rule = FindSieveRule(c.name, false);
  if (rule == nullptr) {
    return Fault(c.line, FindSieveRule(c.name, true) != nullptr
                             ? c.name + " is a test, not a command"
                             : "unknown command " + c.name);
  }
  // The command's extension must already have been required by an earlier require.
  if (!rule->extension.empty() && script_.extensions.count(std::string(rule->extension)) == 0) {
    return Fault(c.line, c.name + " needs require \"" + std::string(rule->extension) + "\"");
  }
  VResult<VSieveArguments> arguments =
      SplitSieveArguments(c.arguments, *rule, script_.extensions, c.line);
  if (!arguments.ok()) {
    return arguments.status();
  }
  if (rule->tests == VSieveCommandRule::Tests::kOne && c.tests.size() != 1) {
    return Fault(c.line, c.name + " needs one test");
  }
  if (rule->tests == VSieveCommandRule::Tests::kNone && !c.tests.empty()) {
    return Fault(c.line, c.name + " takes no test");
  }
  // A block must be present exactly when the rule calls for one.
  if (rule->block != c.hasBlock) {
    return Fault(c.line, rule->block ? c.name + " needs a block" : c.name + " takes no block");
  }
  if (VStatus status = values(arguments.value(), c.name, c.line); !status.ok()) {
    return status;
  }
  for (const VSieveTest& t : c.tests) {
    if (VStatus status = test(t); !status.ok()) {
      return status;
    }
  }
  // The block is checked as a nested list, where require is not allowed.
  return commands(c.block, false);
}

VStatus VSieveValidator::test(const VSieveTest& t) {
  // The same lookup as for commands, with the roles swapped, for the fault text.
  const VSieveCommandRule* rule = FindSieveRule(t.name, true);
  if (rule == nullptr) {
    return Fault(t.line, FindSieveRule(t.name, false) != nullptr
                             ? t.name + " is a command, not a test"
                             : "unknown test " + t.name);
  }
  if (!rule->extension.empty() && script_.extensions.count(std::string(rule->extension)) == 0) {
    return Fault(t.line, t.name + " needs require \"" + std::string(rule->extension) + "\"");
  }
  VResult<VSieveArguments> arguments =
      SplitSieveArguments(t.arguments, *rule, script_.extensions, t.line);
  if (!arguments.ok()) {
    return arguments.status();
  }
  switch (rule->tests) {
    case VSieveCommandRule::Tests::kNone:
      if (!t.tests.empty()) {
        return Fault(t.line, t.name + " takes no test");
      }
      break;
    case VSieveCommandRule::Tests::kOne:
      // A kOne test such as "not" takes one bare test. The same test written in parentheses sets
      // hasTestList and is refused.
      if (t.tests.size() != 1 || t.hasTestList) {
        return Fault(t.line, t.name + " needs one test");
      }
      break;
    case VSieveCommandRule::Tests::kList:
      if (!t.hasTestList) {
        return Fault(t.line, t.name + " needs a test list in parentheses");
      }
      break;
  }
  // A size test with neither :over nor :under carries no tags and is refused.
  if (t.name == "size" && arguments.value().tags.empty()) {
    return Fault(t.line, "size needs :over or :under");
  }
  if (VStatus status = values(arguments.value(), t.name, t.line); !status.ok()) {
    return status;
  }
  for (const VSieveTest& inner : t.tests) {
    if (VStatus status = test(inner); !status.ok()) {
      return status;
    }
  }
  return VStatus::OK();
}

// Checks the comparator and relational operator, then the literal values. Each fault names the
// line of the argument concerned.
VStatus VSieveValidator::values(const VSieveArguments& arguments, std::string_view name, int line) {
  if (const VSieveArgument* comparator = arguments.value(":comparator")) {
    const std::string& comparatorName = comparator->strings.front();
    const std::optional<VSieveComparator> known = FindSieveComparator(comparatorName);
    if (!known) {
      return Fault(comparator->line, "unknown comparator \"" + comparatorName + "\"");
    }
    // i;ascii-numeric needs its own require. It is then also refused with :contains and :matches.
    if (*known == VSieveComparator::kAsciiNumeric &&
        script_.extensions.count("comparator-i;ascii-numeric") == 0) {
      return Fault(comparator->line,
                   "i;ascii-numeric needs require \"comparator-i;ascii-numeric\"");
    }
    if (*known == VSieveComparator::kAsciiNumeric &&
        (arguments.has(":contains") || arguments.has(":matches"))) {
      return Fault(comparator->line, "i;ascii-numeric cannot be used with :contains or :matches");
    }
  }
  // The operator given to :count or :value must be one that ParseSieveRelation knows.
  for (const char* relational : {":count", ":value"}) {
    if (const VSieveArgument* op = arguments.value(relational)) {
      if (!ParseSieveRelation(op->strings.front())) {
        return Fault(op->line, "unknown relational operator \"" + op->strings.front() + "\"");
      }
    }
  }
  return literals(arguments, name, line);
}

VStatus VSieveValidator::literals(const VSieveArguments& arguments, std::string_view name,
                                  int line) {
  // Literal strings can be checked now; those with variable references only at run time.
  const bool variables = script_.extensions.count("variables") != 0;
  // A text counts as literal unless "variables" is required and the text contains "${". Only
  // literal texts are checked here.
  auto literal = [variables](const std::string& text) {
    return !variables || text.find("${") == std::string::npos;
  };
  if (name == "redirect") {
    const VSieveArgument& address = *arguments.positionals.front();
    if (literal(address.strings.front()) && !IsSieveRedirectAddress(address.strings.front())) {
      return Fault(address.line,
                   "redirect to an incorrect address \"" + address.strings.front() + "\"");
    }
  }
  if (name == "header" || name == "address" || name == "exists") {
    const VSieveArgument& names = *arguments.positionals.front();
    // A test may name at most kHeaderNamesMax header fields in its first argument.
    if (names.strings.size() > VSieveValidator::kHeaderNamesMax) {
      return Fault(names.line, std::string(name) + " names " +
                                   std::to_string(names.strings.size()) +
                                   " header fields; at most " +
                                   std::to_string(VSieveValidator::kHeaderNamesMax) +
                                   " may be named in one test");
    }
  }
  if (name == "fileinto" && arguments.positionals.front()->strings.front().empty()) {
    return Fault(line, "fileinto needs a mailbox name");
  }
  if (name == "address") {
    for (const std::string& field : arguments.positionals.front()->strings) {
      if (literal(field) && !IsSieveAddressField(field)) {
        return Fault(arguments.positionals.front()->line,
                     "the address test cannot read \"" + field + "\", which holds no addresses");
      }
    }
  }
  // The flag commands and hasflag name a variable only with "variables" (RFC 5232 section 3).
  const bool flagCommand =
      name == "setflag" || name == "addflag" || name == "removeflag" || name == "hasflag";
  // A flag command with two positionals names a variable first. This form needs "variables", and
  // each name must pass IsSieveVariableName.
  if (flagCommand && arguments.positionals.size() == 2) {
    if (!variables) {
      return Fault(line, std::string(name) + " names a variable only with require \"variables\"");
    }
    for (const std::string& variable : arguments.positionals.front()->strings) {
      if (!IsSieveVariableName(variable)) {
        return Fault(line, "\"" + variable + "\" is not a variable name that can be set");
      }
    }
  }
  if (name == "currentdate" || name == "date") {
    // For "date", the date part is the second positional, after the header name. For
    // "currentdate", it is the first.
    const VSieveArgument& part = *arguments.positionals[name == "date" ? 1 : 0];
    if (literal(part.strings.front()) && !IsSieveDatePart(part.strings.front())) {
      return Fault(part.line, "unknown date part \"" + part.strings.front() + "\"");
    }
    const VSieveArgument* zone = arguments.value(":zone");
    // A literal :zone must parse as +hhmm or -hhmm.
    if (zone != nullptr && literal(zone->strings.front()) &&
        !ParseSieveZone(zone->strings.front())) {
      return Fault(zone->line, "incorrect zone \"" + zone->strings.front() + "\" (+hhmm or -hhmm)");
    }
  }
  if (name == "set") {
    // The variable name is checked even when "variables" is required. Names are never built from
    // variable references.
    const std::string& variable = arguments.positionals.front()->strings.front();
    if (!IsSieveVariableName(variable)) {
      return Fault(line, "\"" + variable + "\" is not a variable name that can be set");
    }
  }
  return VStatus::OK();
}

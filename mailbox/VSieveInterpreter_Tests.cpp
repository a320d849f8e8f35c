// "VSieveInterpreter (Tests)": the tests of RFC 5228 section 5 and of the extensions (body,
// string, hasflag), with match types, comparators and the match variables of :matches.

#include "mailbox/VSieveInterpreter.h"

#include <algorithm>

#include "mailbox/VSieveAddress.h"

namespace {

// The text in a header value for the tests: line ends of unfolding left over become blanks.
std::string Unfolded(std::string value) {
  // Each CR or LF becomes one blank, so "a\r\n b" becomes "a   b" with its length unchanged.
  for (char& c : value) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return value;
}

// body :content "text" matches every text/ type; "text/plain" only that one (RFC 5173 5.2).
bool ContentTypeMatches(const std::string& type, const std::string& wanted) {
  // Only the wanted type is lowered; the part's type is compared as given.
  const std::string lowerWanted = SieveLower(wanted);
  if (lowerWanted.empty()) {
    return true;
  }
  if (lowerWanted.find('/') == std::string::npos) {
    // The compare takes size + 1 characters, so "text" matches "text/html" but not "textual/x".
    return type.compare(0, lowerWanted.size() + 1, lowerWanted + "/") == 0;
  }
  return type == lowerWanted;
}

}  // namespace

VSieveMatcher VSieveInterpreter::matcher(const VSieveArguments& arguments) {
  VSieveMatcher m;
  // The matcher adds its own work to steps_, so comparisons and the interpreter share one step
  // budget.
  m.steps = &steps_;
  m.stepsMax = environment_.limits.stepsMax;
  if (const VSieveArgument* comparator = arguments.value(":comparator")) {
    // A comparator name that is not found falls back to octet, and a relation that does not parse
    // falls back to "eq". With none of the match tags, the type stays what VSieveMatcher starts
    // with.
    m.comparator =
        FindSieveComparator(comparator->strings.front()).value_or(VSieveComparator::kOctet);
  }
  if (arguments.has(":contains")) {
    m.type = VSieveMatchType::kContains;
  } else if (arguments.has(":matches")) {
    m.type = VSieveMatchType::kMatches;
  } else if (const VSieveArgument* count = arguments.value(":count")) {
    m.type = VSieveMatchType::kCount;
    m.relation = ParseSieveRelation(count->strings.front()).value_or(VSieveRelation::kEQ);
  } else if (const VSieveArgument* value = arguments.value(":value")) {
    m.type = VSieveMatchType::kValue;
    m.relation = ParseSieveRelation(value->strings.front()).value_or(VSieveRelation::kEQ);
  }
  return m;
}

bool VSieveInterpreter::matchValues(const VSieveTest& t, const VSieveArguments& arguments,
                                    const std::vector<std::string>& values) {
  const VSieveMatcher m = matcher(arguments);
  const std::vector<std::string> keys = expand(arguments.positionals.back()->strings);
  // :count compares the number of values against each key; any key that holds makes the test true,
  // and this branch costs no steps per key.
  if (m.type == VSieveMatchType::kCount) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& key) { return m.countMatches(values.size(), key); });
  }
  std::vector<std::string> captures;
  for (const std::string& value : values) {
    for (const std::string& key : keys) {
      // Captures are collected only when "variables" is required; each value-key pair costs one
      // step.
      const bool hit = m.matches(value, key, variables_ ? &captures : nullptr);
      if (!step(t.line, 1)) {
        return false;
      }
      if (hit) {
        // Only a :matches hit replaces the match variables; a miss, or a hit of another type,
        // leaves the last ones in place. Each capture is cut to variableMax bytes.
        if (m.type == VSieveMatchType::kMatches && variables_) {
          matchValues_ = std::move(captures);
          for (std::string& capture : matchValues_) {
            if (capture.size() > environment_.limits.variableMax) {
              capture.resize(environment_.limits.variableMax);
            }
          }
        }
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> VSieveInterpreter::addressValues(
    const VSieveArguments& arguments, const std::vector<std::string>& addresses) {
  std::vector<std::string> values;
  for (const std::string& address : addresses) {
    // With neither :localpart nor :domain, the whole address is used; values keep the order of the
    // addresses.
    if (arguments.has(":localpart")) {
      values.emplace_back(SieveLocalPart(address));
    } else if (arguments.has(":domain")) {
      values.emplace_back(SieveDomain(address));
    } else {
      values.push_back(address);
    }
  }
  return values;
}

std::vector<std::string> VSieveInterpreter::bodyValues(const VSieveArguments& arguments) {
  // :raw gives the undecoded body as a single value and ignores :content.
  if (arguments.has(":raw")) {
    return {message_.rawBody()};
  }
  // Without :content only text/ parts are searched. Each part whose type matches any wanted type
  // adds its text as one value.
  std::vector<std::string> types = {"text"};
  if (const VSieveArgument* content = arguments.value(":content")) {
    types = expand(content->strings);
  }
  std::vector<std::string> values;
  for (const VSieveMessage::BodyPart& part : message_.bodyParts()) {
    const bool wanted = std::any_of(types.begin(), types.end(), [&part](const std::string& type) {
      return ContentTypeMatches(part.contentType, type);
    });
    if (wanted) {
      values.push_back(part.text);
    }
  }
  return values;
}

std::vector<std::string> VSieveInterpreter::fieldValues(std::string_view name, int line) {
  // After a failure, further lookups return nothing and spend no steps.
  if (failed_) {
    return {};
  }
  std::vector<std::string> values = message_.headerValues(name);
  // Two matching fields cost 1 + 2 = 3 steps.
  if (!step(line, 1 + values.size())) {
    return {};
  }
  return values;
}

bool VSieveInterpreter::test(const VSieveTest& t) {
  // Every test, even true or false, costs a step, so deep nesting also uses up the budget.
  if (!step(t.line)) {
    return false;
  }
  if (t.name == "true" || t.name == "false") {
    return t.name == "true";
  }
  if (t.name == "not") {
    const bool holds = test(t.tests.front());
    // A failed inner test makes not false rather than true.
    return !failed_ && !holds;
  }
  if (t.name == "allof" || t.name == "anyof") {
    const bool all = t.name == "allof";
    for (const VSieveTest& inner : t.tests) {
      const bool holds = test(inner);
      if (failed_) {
        return false;
      }
      // allof stops at the first false result and anyof at the first true one. For anyof(false,
      // true), the second test gives true, which differs from all (false), so true is returned.
      if (holds != all) {
        return holds;
      }
    }
    return all;
  }
  const VSieveArguments arguments = split(t.arguments, t.name, true, t.line);
  if (t.name == "size") {
    if (const VSieveArgument* over = arguments.value(":over")) {
      // :over is strictly greater. Without it, the checker leaves :under as the only choice, so
      // the value is read without a null check.
      return message_.size() > over->number;
    }
    return message_.size() < arguments.value(":under")->number;
  }
  if (t.name == "exists") {
    // Every name must have at least one field, and an empty list holds. An empty result for one
    // name ends the test at once.
    for (const std::string& name : expand(arguments.positionals.front()->strings)) {
      if (fieldValues(name, t.line).empty()) {
        return false;  // failed_ tells a fault from a missing field
      }
    }
    return true;
  }
  std::vector<std::string> values;
  if (t.name == "header") {
    for (const std::string& name : expand(arguments.positionals.front()->strings)) {
      for (std::string& value : fieldValues(name, t.line)) {
        values.push_back(Unfolded(std::move(value)));
      }
    }
  } else if (t.name == "address") {
    std::vector<std::string> addresses;
    for (const std::string& name : expand(arguments.positionals.front()->strings)) {
      if (!IsSieveAddressField(name)) {
        continue;  // a name made by variables; literal ones were checked before the run
      }
      for (const std::string& value : fieldValues(name, t.line)) {
        for (std::string& address : SieveHeaderAddresses(value)) {
          addresses.push_back(std::move(address));
        }
      }
    }
    values = addressValues(arguments, addresses);
  } else if (t.name == "envelope") {
    std::vector<std::string> addresses;
    // Envelope parts other than from and to add no address.
    for (const std::string& part : expand(arguments.positionals.front()->strings)) {
      const std::string lower = SieveLower(part);
      if (lower == "from") {
        addresses.push_back(message_.envelopeFrom());
      } else if (lower == "to") {
        addresses.push_back(message_.envelopeTo());
      }
    }
    values = addressValues(arguments, addresses);
  } else if (t.name == "body") {
    values = bodyValues(arguments);
  } else if (t.name == "string") {
    for (const std::string& value : expand(arguments.positionals.front()->strings)) {
      // An empty string counts as no value for :count (RFC 5229 section 5).
      if (!value.empty() || !arguments.has(":count")) {
        values.push_back(value);
      }
    }
  } else if (t.name == "hasflag") {
    std::string text = flags_;
    // With two positionals, the first lists variable names whose values are joined with blanks and
    // split into flags; otherwise the internal flag variable is used.
    if (arguments.positionals.size() == 2) {
      text.clear();
      for (const std::string& name : expand(arguments.positionals.front()->strings)) {
        text += variable(name) + " ";
      }
    }
    values = flagsOf(text);
  } else if (t.name == "currentdate") {
    values = currentDateValues(arguments);
  } else if (t.name == "date") {
    values = headerDateValues(arguments, t.line);
  } else {
    // A test name with no branch here fails the run instead of evaluating to false.
    fail(t.line, "the test " + t.name + " cannot run here");
    return false;
  }
  if (failed_) {
    return false;
  }
  std::size_t bytes = 0;
  for (const std::string& value : values) {
    bytes += value.size();
  }
  // Reading the values (a whole body, say) costs as well, before any comparison.
  if (!step(t.line, bytes / 64)) {
    return false;
  }
  return matchValues(t, arguments, values);
}

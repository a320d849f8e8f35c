// The table of Sieve commands and tests, from RFC 5228 and the extensions this engine
// supports (RFC 5229, 5230, 5231, 5232, 5173, 5429, 5490's :create, 3894, and 5260's date and
// currentdate).

#include "mailbox/VSieveCommands.h"

#include "mailbox/VSieveLexer.h"

namespace {

using Tests = VSieveCommandRule::Tests;

// Tag groups: members of one group exclude each other.
constexpr int kMatchGroup = 1;
// The group numbers only need to differ from each other. SplitSieveArguments keys groupsSeen by
// them, and 0 puts a tag in no group.
constexpr int kComparatorGroup = 2;
constexpr int kAddressPartGroup = 3;
constexpr int kTransformGroup = 4;
constexpr int kSizeGroup = 5;
constexpr int kCaseGroup = 6;       // set :lower / :upper
constexpr int kFirstCaseGroup = 7;  // set :lowerfirst / :upperfirst
constexpr int kZoneGroup = 8;       // date :zone / :originalzone

// The match-type and comparator tags shared by the string-matching tests. :count and :value take
// the relational operator as a string and need "relational". The static list is built on the first
// call.
const std::vector<VSieveTagRule>& MatchTags() {
  static const std::vector<VSieveTagRule> tags = {
      {":comparator", 's', "", kComparatorGroup}, {":is", 0, "", kMatchGroup},
      {":contains", 0, "", kMatchGroup},          {":matches", 0, "", kMatchGroup},
      {":count", 's', "relational", kMatchGroup}, {":value", 's', "relational", kMatchGroup},
  };
  return tags;
}

// Takes the first list by value, appends the second and returns the result; it is used to build
// the tag lists of the static table.
std::vector<VSieveTagRule> With(std::vector<VSieveTagRule> tags,
                                const std::vector<VSieveTagRule>& more) {
  tags.insert(tags.end(), more.begin(), more.end());
  return tags;
}

// The table is built once, on the first call. Each entry gives the name, whether it is a test, the
// extension it needs, the positional kinds, the tags, what tests it takes and whether it has a
// block. Example: "date" with "ssl" takes a header name, a date part and a key list.
const std::vector<VSieveCommandRule>& Rules() {
  static const std::vector<VSieveTagRule> addressParts = {
      {":all", 0, "", kAddressPartGroup},
      {":localpart", 0, "", kAddressPartGroup},
      {":domain", 0, "", kAddressPartGroup},
  };
  // :flags takes a string list and is accepted only after require "imap4flags".
  static const std::vector<VSieveTagRule> flags = {{":flags", 'l', "imap4flags", 0}};
  static const std::vector<VSieveCommandRule> rules = {
      // Control (RFC 5228 section 3); "if" and friends are checked for order by the validator.
      {"require", false, "", "l", {}, Tests::kNone, false},
      {"if", false, "", "", {}, Tests::kOne, true},
      {"elsif", false, "", "", {}, Tests::kOne, true},
      {"else", false, "", "", {}, Tests::kNone, true},
      {"stop", false, "", "", {}, Tests::kNone, false},
      // Actions (section 4 and the extensions).
      {"keep", false, "", "", flags, Tests::kNone, false},
      {"discard", false, "", "", {}, Tests::kNone, false},
      {"redirect", false, "", "s", {{":copy", 0, "copy", 0}}, Tests::kNone, false},
      {"fileinto", false, "fileinto", "s",
       With(flags, {{":copy", 0, "copy", 0}, {":create", 0, "mailbox", 0}}), Tests::kNone, false},
      {"reject", false, "reject", "s", {}, Tests::kNone, false},
      {"ereject", false, "ereject", "s", {}, Tests::kNone, false},
      {"vacation",
       false,
       "vacation",
       "s",
       {{":days", 'n', "", 0},
        {":subject", 's', "", 0},
        {":from", 's', "", 0},
        {":addresses", 'l', "", 0},
        {":mime", 0, "", 0},
        {":handle", 's', "", 0}},
       Tests::kNone,
       false},
      {"set",
       false,
       "variables",
       "ss",
       {{":lower", 0, "", kCaseGroup},
        {":upper", 0, "", kCaseGroup},
        {":lowerfirst", 0, "", kFirstCaseGroup},
        {":upperfirst", 0, "", kFirstCaseGroup},
        {":quotewildcard", 0, "", 0},
        {":length", 0, "", 0}},
       Tests::kNone,
       false},
      {"setflag", false, "imap4flags", "?sl", {}, Tests::kNone, false},
      {"addflag", false, "imap4flags", "?sl", {}, Tests::kNone, false},
      {"removeflag", false, "imap4flags", "?sl", {}, Tests::kNone, false},
      // Tests (section 5 and the extensions).
      {"address", true, "", "ll", With(MatchTags(), addressParts), Tests::kNone, false},
      {"envelope", true, "envelope", "ll", With(MatchTags(), addressParts), Tests::kNone, false},
      {"header", true, "", "ll", MatchTags(), Tests::kNone, false},
      {"exists", true, "", "l", {}, Tests::kNone, false},
      {"size",
       true,
       "",
       "",
       {{":over", 'n', "", kSizeGroup}, {":under", 'n', "", kSizeGroup}},
       Tests::kNone,
       false},
      {"allof", true, "", "", {}, Tests::kList, false},
      {"anyof", true, "", "", {}, Tests::kList, false},
      {"not", true, "", "", {}, Tests::kOne, false},
      {"true", true, "", "", {}, Tests::kNone, false},
      {"false", true, "", "", {}, Tests::kNone, false},
      {"body", true, "body", "l",
       With(MatchTags(), {{":raw", 0, "", kTransformGroup},
                          {":content", 'l', "", kTransformGroup},
                          {":text", 0, "", kTransformGroup}}),
       Tests::kNone, false},
      {"string", true, "variables", "ll", MatchTags(), Tests::kNone, false},
      {"hasflag", true, "imap4flags", "?ll", MatchTags(), Tests::kNone, false},
      {"currentdate", true, "date", "sl", With(MatchTags(), {{":zone", 's', "", 0}}), Tests::kNone,
       false},
      {"date", true, "date", "ssl",
       With(MatchTags(), {{":zone", 's', "", kZoneGroup}, {":originalzone", 0, "", kZoneGroup}}),
       Tests::kNone, false},
  };
  return rules;
}

// The names require accepts; SieveExtensionList prints them in this order.
constexpr std::string_view kExtensions[] = {"fileinto",
                                            "envelope",
                                            "reject",
                                            "ereject",
                                            "vacation",
                                            "imap4flags",
                                            "variables",
                                            "copy",
                                            "body",
                                            "relational",
                                            "date",
                                            "mailbox",
                                            "comparator-i;octet",
                                            "comparator-i;ascii-casemap",
                                            "comparator-i;ascii-numeric"};

// 's' needs exactly one string that is not bracketed, so ["x"] fails. 'l' takes any strings
// argument, so a bare "x" counts as a list of one. Any other kind letter, including '?', fits
// nothing.
bool Fits(const VSieveArgument& argument, char kind) {
  switch (kind) {
    case 's':
      return argument.kind == VSieveArgument::Kind::kStrings && !argument.bracketed &&
             argument.strings.size() == 1;
    case 'l':
      return argument.kind == VSieveArgument::Kind::kStrings;
    case 'n':
      return argument.kind == VSieveArgument::Kind::kNumber;
    default:
      return false;
  }
}

// Any letter other than 's' or 'l' is named as a number.
const char* KindName(char kind) {
  return kind == 's' ? "a string" : kind == 'l' ? "a string list" : "a number";
}

}  // namespace

// Gives nullptr both when the tag is absent and when it takes no value; use has() to tell these
// apart.
const VSieveArgument* VSieveArguments::value(std::string_view tag) const {
  auto found = tags.find(tag);
  return found == tags.end() ? nullptr : found->second;
}

// Both the name and isTest must match, so a command name asked for as a test gives nullptr.
const VSieveCommandRule* FindSieveRule(std::string_view name, bool isTest) {
  for (const VSieveCommandRule& rule : Rules()) {
    if (rule.name == name && rule.isTest == isTest) {
      return &rule;
    }
  }
  return nullptr;
}

bool IsSieveExtension(std::string_view name) {
  for (std::string_view extension : kExtensions) {
    if (extension == name) {
      return true;
    }
  }
  return false;
}

// Names are joined by single spaces, with no space at either end.
std::string SieveExtensionList() {
  std::string list;
  for (std::string_view extension : kExtensions) {
    if (!list.empty()) {
      list += ' ';
    }
    list += extension;
  }
  return list;
}

VResult<VSieveArguments> SplitSieveArguments(const std::vector<VSieveArgument>& arguments,
                                             const VSieveCommandRule& rule,
                                             const std::set<std::string>& extensions, int line) {
  VSieveArguments result;
  // Names the command or test in messages, for example "fileinto command".
  const std::string what = std::string(rule.name) + (rule.isTest ? " test" : " command");
  std::map<int, std::string> groupsSeen;
  std::size_t i = 0;
  // Tagged arguments come first (section 2.6.2).
  for (; i < arguments.size() && arguments[i].kind == VSieveArgument::Kind::kTag; ++i) {
    const VSieveArgument& tagArgument = arguments[i];
    const VSieveTagRule* tagRule = nullptr;
    // There is no break, so the last matching rule would win; the tags of each rule are distinct.
    for (const VSieveTagRule& candidate : rule.tags) {
      if (candidate.tag == tagArgument.tag) {
        tagRule = &candidate;
      }
    }
    if (tagRule == nullptr) {
      return VStatus::Error(
          SieveErrorText(tagArgument.line, "unknown tag " + tagArgument.tag + " for the " + what));
    }
    // The tag's own extension is checked here; the command's extension is not.
    if (!tagRule->extension.empty() && extensions.count(std::string(tagRule->extension)) == 0) {
      return VStatus::Error(SieveErrorText(
          tagArgument.line,
          tagArgument.tag + " needs require \"" + std::string(tagRule->extension) + "\""));
    }
    // The repeat check comes before the group check, so ":is :is" is reported as given twice, not
    // as a conflict.
    if (result.has(tagArgument.tag)) {
      return VStatus::Error(SieveErrorText(tagArgument.line, tagArgument.tag + " given twice"));
    }
    if (tagRule->group != 0) {
      // The first tag of a group is remembered. A later one is refused with that name: ":is" then
      // ":contains" gives ":contains cannot be used with :is".
      auto [seen, inserted] = groupsSeen.emplace(tagRule->group, tagArgument.tag);
      if (!inserted) {
        return VStatus::Error(SieveErrorText(
            tagArgument.line, tagArgument.tag + " cannot be used with " + seen->second));
      }
    }
    const VSieveArgument* value = nullptr;
    if (tagRule->value != 0) {
      // The value must be the very next argument and fit its kind; ++i consumes it so the loop
      // goes on after it.
      if (i + 1 >= arguments.size() || !Fits(arguments[i + 1], tagRule->value)) {
        return VStatus::Error(
            SieveErrorText(tagArgument.line,
                           tagArgument.tag + " needs " + KindName(tagRule->value) + " after it"));
      }
      value = &arguments[++i];
    }
    result.tags.emplace(tagArgument.tag, value);
  }
  std::string_view kinds = rule.positionals;
  // A leading '?' marks the first positional as optional.
  const bool firstOptional = !kinds.empty() && kinds.front() == '?';
  if (firstOptional) {
    kinds.remove_prefix(1);
  }
  // i never passes arguments.size() here, so given cannot wrap.
  const std::size_t given = arguments.size() - i;
  // For setflag's "?sl", one argument given makes given + 1 == 2, so the 's' is dropped and the
  // lone argument is the flag list. Two arguments keep both kinds. None keeps "sl" and fails below
  // for lack of a string.
  if (firstOptional && given + 1 == kinds.size()) {
    kinds.remove_prefix(1);
  }
  for (std::size_t k = 0; k < kinds.size(); ++k, ++i) {
    // A missing positional has no argument to take a line from, so the command's own line is used.
    if (i >= arguments.size()) {
      return VStatus::Error(SieveErrorText(line, "the " + what + " needs " + KindName(kinds[k])));
    }
    if (!Fits(arguments[i], kinds[k])) {
      // A tag found where a positional is due gets its own message, since tags must come first.
      const char* problem = arguments[i].kind == VSieveArgument::Kind::kTag
                                ? "tags must come before the other arguments of the "
                                : "wrong argument for the ";
      if (arguments[i].kind != VSieveArgument::Kind::kTag) {
        return VStatus::Error(SieveErrorText(
            arguments[i].line, problem + what + ": " + KindName(kinds[k]) + " was expected"));
      }
      return VStatus::Error(SieveErrorText(arguments[i].line, problem + what));
    }
    result.positionals.push_back(&arguments[i]);
  }
  // Anything left after the positionals is an error, reported at the first extra argument.
  if (i < arguments.size()) {
    return VStatus::Error(SieveErrorText(arguments[i].line, "too many arguments for the " + what));
  }
  return result;
}

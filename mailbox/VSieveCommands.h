#pragma once
// The commands and tests this Sieve engine knows: for each, the extension that must be
// required for it, its tagged arguments (with the extension each tag needs), its positional
// arguments, and whether it takes tests or a block. VSieveValidator checks a script against
// this table; VSieveInterpreter reads checked arguments through Split. Pure; any thread.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailbox/VSieveScript.h"

struct VSieveTagRule {
  std::string_view tag;  // with ':'
  char value;            // 0: none; 's' string, 'l' string list, 'n' number follows the tag
  std::string_view extension;
  int group;  // tags of one nonzero group exclude each other (match type, address part...)
};

struct VSieveCommandRule {
  enum class Tests { kNone, kOne, kList };
  std::string_view name;
  bool isTest;
  std::string_view extension;  // empty: part of the core language
  // One letter per positional argument: 's' string, 'l' string list, 'n' number; a leading
  // '?' makes the first one optional.
  std::string_view positionals;
  std::vector<VSieveTagRule> tags;
  Tests tests;
  bool block;
};

// A command's or test's arguments sorted by the table: tags with their values, positionals.
struct VSieveArguments {
  std::map<std::string, const VSieveArgument*, std::less<>> tags;  // value, or nullptr
  std::vector<const VSieveArgument*> positionals;
  bool has(std::string_view tag) const { return tags.find(tag) != tags.end(); }
  const VSieveArgument* value(std::string_view tag) const;
};

// The rule of a command (isTest false) or a test, or nullptr when there is none.
const VSieveCommandRule* FindSieveRule(std::string_view name, bool isTest);
// True for every capability "require" may name.
bool IsSieveExtension(std::string_view name);
// The capabilities, space-separated, as ManageSieve's "SIEVE" capability lists them.
std::string SieveExtensionList();

// Sorts `arguments` (of the command or test on `line`) by `rule`; a fault ("line N: reason") when a
// tag is unknown, repeated, in conflict with another of its group or without its value, or when the
// positionals do not fit. Tags from extensions that are not in `extensions` are faults too.
VResult<VSieveArguments> SplitSieveArguments(const std::vector<VSieveArgument>& arguments,
                                             const VSieveCommandRule& rule,
                                             const std::set<std::string>& extensions, int line);

#pragma once
// The syntax tree of a Sieve script (RFC 5228 section 8): commands with their arguments, tests
// and blocks, each with the line it starts on so that checks and run-time errors can name it.
// Plain values: built by VSieveParser, checked by VSieveValidator, read by VSieveInterpreter.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct VSieveArgument {
  enum class Kind { kStrings, kNumber, kTag };
  Kind kind = Kind::kStrings;
  std::vector<std::string> strings;  // kStrings
  bool bracketed = false;            // kStrings written as "[...]", not a single string
  std::uint64_t number = 0;          // kNumber, with its K/M/G quantifier applied
  std::string tag;                   // kTag, lower case, with its ':'
  int line = 0;
};

struct VSieveTest {
  std::string name;  // lower case
  std::vector<VSieveArgument> arguments;
  std::vector<VSieveTest> tests;  // allof/anyof/not
  bool hasTestList = false;       // written as "( ... )"
  int line = 0;
};

struct VSieveCommand {
  std::string name;  // lower case
  std::vector<VSieveArgument> arguments;
  std::vector<VSieveTest> tests;  // the condition of if/elsif (one test)
  std::vector<VSieveCommand> block;
  bool hasBlock = false;
  int line = 0;
};

struct VSieveScript {
  std::vector<VSieveCommand> commands;
  std::set<std::string> extensions;  // every capability named by "require", filled by the check
};

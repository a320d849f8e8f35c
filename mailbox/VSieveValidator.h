#pragma once
// Checks a parsed Sieve script before it is stored or run: "require" comes first and names
// only supported capabilities, every command and test exists and has been required, their
// arguments fit (VSieveCommands), "elsif" and "else" follow an "if", comparators and
// relational operators are known and suit their match type, a test names at most
// kHeaderNamesMax header fields, and what is written literally is well formed (redirect
// addresses, mailbox names, the fields of the address test, variable names). Pure; any thread.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailbox/VSieveScript.h"

struct VSieveArguments;

class VSieveValidator {
 public:
  // Scripts larger than this are refused before parsing.
  static constexpr std::size_t kScriptMax = 64 * 1024;
  // Header field names one test (header, address, exists) may look up: a list of thousands
  // would make every message cost thousands of lookups.
  static constexpr std::size_t kHeaderNamesMax = 100;

  // Fills script.extensions; "line N: reason" for the first fault.
  static VStatus Check(VSieveScript& script);
  // Parse and Check together: the script ready to run, or the first fault.
  static VResult<VSieveScript> Compile(std::string_view text, std::size_t scriptMax = kScriptMax);

 private:
  explicit VSieveValidator(VSieveScript& script) : script_(script) {}
  VStatus commands(const std::vector<VSieveCommand>& commands, bool topLevel);
  VStatus command(const VSieveCommand& command);
  VStatus test(const VSieveTest& test);
  // Comparators and relational operators.
  VStatus values(const VSieveArguments& arguments, std::string_view name, int line);
  // Redirect addresses, mailbox names, address fields and variable names written literally.
  VStatus literals(const VSieveArguments& arguments, std::string_view name, int line);

  VSieveScript& script_;
};

// True for a name "set" may assign: an identifier (no namespace, no match variable).
bool IsSieveVariableName(std::string_view name);

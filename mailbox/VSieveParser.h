#pragma once
// Reads a Sieve script into its syntax tree (RFC 5228 section 8.2). Only the grammar is
// checked here; which commands exist and what their arguments mean is VSieveValidator's
// business. Pure; any thread.

#include <cstddef>
#include <string_view>

#include "core/VStatus.h"
#include "mailbox/VSieveLexer.h"
#include "mailbox/VSieveScript.h"

class VSieveParser {
 public:
  // Blocks and test lists nest at most this deep, so a hostile script cannot exhaust the stack.
  static constexpr int kNestingMax = 32;

  // The tree, or "line N: reason" for the first fault.
  static VResult<VSieveScript> Parse(std::string_view script);

 private:
  explicit VSieveParser(std::string_view script) : lexer_(script) {}
  VStatus advance();
  VStatus error(std::string_view reason) const;
  VStatus commands(std::vector<VSieveCommand>& out, int depth, bool inBlock);
  // The name and the arguments that start a command and a test alike; `expected` names what
  // the error says was missing.
  VStatus nameAndArguments(std::string_view expected, std::string& name, int& line,
                           std::vector<VSieveArgument>& out);
  VStatus command(VSieveCommand& out, int depth);
  VStatus arguments(std::vector<VSieveArgument>& out);
  VStatus stringList(VSieveArgument& out);
  VStatus test(VSieveTest& out, int depth);
  VStatus testList(std::vector<VSieveTest>& out, int depth);

  VSieveLexer lexer_;
  VSieveToken token_;  // the current token
};

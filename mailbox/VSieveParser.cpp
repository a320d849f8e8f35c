// The Sieve grammar: commands, arguments, tests and test lists, blocks.

#include "mailbox/VSieveParser.h"

using Kind = VSieveToken::Kind;

// Reads the first token before the top-level loop. Depth 0 and not in a block means only kEnd may
// finish the script, and a stray '}' is an error.
VResult<VSieveScript> VSieveParser::Parse(std::string_view script) {
  VSieveParser parser(script);
  VSieveScript result;
  if (VStatus status = parser.advance(); !status.ok()) {
    return status;
  }
  if (VStatus status = parser.commands(result.commands, 0, false); !status.ok()) {
    return status;
  }
  return result;
}

// A lexer error already carries its "line N:" text and is passed up as it is; token_ keeps its old
// value in that case.
VStatus VSieveParser::advance() {
  VResult<VSieveToken> token = lexer_.next();
  if (!token.ok()) {
    return token.status();
  }
  token_ = std::move(token.value());
  return VStatus::OK();
}

VStatus VSieveParser::error(std::string_view reason) const {
  return VStatus::Error(SieveErrorText(token_.line, reason));
}

// Reads commands until kEnd or '}'. Which of the two is allowed depends on inBlock. The '}' is
// left as the current token, and command consumes it.
VStatus VSieveParser::commands(std::vector<VSieveCommand>& out, int depth, bool inBlock) {
  for (;;) {
    if (token_.kind == Kind::kEnd) {
      return inBlock ? error("missing '}' at the end of the script") : VStatus::OK();
    }
    if (token_.kind == Kind::kRightBrace) {
      return inBlock ? VStatus::OK() : error("'}' without '{'");
    }
    out.emplace_back();
    if (VStatus status = command(out.back(), depth); !status.ok()) {
      return status;
    }
  }
}

VStatus VSieveParser::nameAndArguments(std::string_view expected, std::string& name, int& line,
                                       std::vector<VSieveArgument>& out) {
  // Records the name and line of the identifier, then reads arguments up to the first token that
  // cannot start one.
  if (token_.kind != Kind::kIdentifier) {
    return error(std::string(expected) + " was expected");
  }
  name = token_.text;
  line = token_.line;
  if (VStatus status = advance(); !status.ok()) {
    return status;
  }
  return arguments(out);
}

VStatus VSieveParser::command(VSieveCommand& out, int depth) {
  if (VStatus status = nameAndArguments("a command name", out.name, out.line, out.arguments);
      !status.ok()) {
    return status;
  }
  // Any command may be followed by a test or a '(' test list; the parser does not check which
  // commands take tests. That is left to the validator ("stop true;" gives "stop takes no test").
  if (token_.kind == Kind::kIdentifier) {
    out.tests.emplace_back();
    if (VStatus status = test(out.tests.back(), depth + 1); !status.ok()) {
      return status;
    }
  } else if (token_.kind == Kind::kLeftParen) {
    if (VStatus status = testList(out.tests, depth + 1); !status.ok()) {
      return status;
    }
  }
  // A ';' ends the command; anything else must open a block.
  if (token_.kind == Kind::kSemicolon) {
    return advance();
  }
  if (token_.kind != Kind::kLeftBrace) {
    return error("';' or '{' was expected");
  }
  // The depth is checked before the block is entered. With kNestingMax 32, a thirty-third nested
  // '{' is reported on its own line.
  if (depth + 1 > kNestingMax) {
    return error("nested too deeply");
  }
  out.hasBlock = true;
  if (VStatus status = advance(); !status.ok()) {
    return status;
  }
  if (VStatus status = commands(out.block, depth + 1, true); !status.ok()) {
    return status;
  }
  // commands returned OK inside a block only on '}', so this advance consumes it.
  return advance();  // the '}'
}

// Accepts tags, numbers and string lists in any order, and stops without consuming the first token
// that is none of these. Whether tags come first is checked by the validator.
VStatus VSieveParser::arguments(std::vector<VSieveArgument>& out) {
  for (;;) {
    VSieveArgument argument;
    argument.line = token_.line;
    switch (token_.kind) {
      case Kind::kTag:
        argument.kind = VSieveArgument::Kind::kTag;
        argument.tag = token_.text;
        break;
      case Kind::kNumber:
        argument.kind = VSieveArgument::Kind::kNumber;
        argument.number = token_.number;
        break;
      case Kind::kString:
      case Kind::kLeftBracket:
        if (VStatus status = stringList(argument); !status.ok()) {
          return status;
        }
        out.push_back(std::move(argument));
        continue;  // stringList has moved past the list
      default:
        return VStatus::OK();
    }
    out.push_back(std::move(argument));
    if (VStatus status = advance(); !status.ok()) {
      return status;
    }
  }
}

// A lone string becomes a one-element list with bracketed false. "[" needs at least one string, so
// "[]" fails at the first string.
VStatus VSieveParser::stringList(VSieveArgument& out) {
  out.kind = VSieveArgument::Kind::kStrings;
  if (token_.kind == Kind::kString) {
    out.strings.push_back(std::move(token_.text));
    return advance();
  }
  out.bracketed = true;
  for (;;) {
    if (VStatus status = advance(); !status.ok()) {
      return status;
    }
    if (token_.kind != Kind::kString) {
      return error("a string was expected in the list");
    }
    out.strings.push_back(std::move(token_.text));
    if (VStatus status = advance(); !status.ok()) {
      return status;
    }
    if (token_.kind == Kind::kRightBracket) {
      return advance();
    }
    if (token_.kind != Kind::kComma) {
      return error("',' or ']' was expected in the string list");
    }
  }
}

// Checking the depth on entry bounds the recursion: a chain of 10000 "not" stops at depth 33.
VStatus VSieveParser::test(VSieveTest& out, int depth) {
  if (depth > kNestingMax) {
    return error("nested too deeply");
  }
  if (VStatus status = nameAndArguments("a test", out.name, out.line, out.arguments);
      !status.ok()) {
    return status;
  }
  // An identifier after a test's arguments becomes its single nested test. That is how "not true"
  // parses, and also why "anyof (true false)" gets past the parser and fails in validation
  // instead.
  if (token_.kind == Kind::kIdentifier) {
    out.tests.emplace_back();
    return test(out.tests.back(), depth + 1);
  }
  if (token_.kind == Kind::kLeftParen) {
    out.hasTestList = true;
    return testList(out.tests, depth + 1);
  }
  return VStatus::OK();
}

// Entered on '(' or ','; the advance at the top of the loop consumes it. With "()" or a trailing
// ",", nameAndArguments reports "a test was expected".
VStatus VSieveParser::testList(std::vector<VSieveTest>& out, int depth) {
  for (;;) {
    if (VStatus status = advance(); !status.ok()) {
      return status;
    }
    out.emplace_back();
    if (VStatus status = test(out.back(), depth); !status.ok()) {
      return status;
    }
    if (token_.kind == Kind::kRightParen) {
      return advance();
    }
    if (token_.kind != Kind::kComma) {
      return error("',' or ')' was expected in the test list");
    }
  }
}

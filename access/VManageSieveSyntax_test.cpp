/*
 * Checks the ManageSieve parser against a table of commands and their expected rendering or error
 * text. It then checks the boundaries of the trailing-literal reader and how the reply-string
 * encoder chooses between the quoted and the literal form.
 */
#include "access/VManageSieveSyntax.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each command as the parser sees it: its name and arguments ("s:" strings, "n:" numbers), or
// the error text.
std::string Parsed(std::string_view command) {
  std::string error;
  const std::optional<VManageSieveCommand> parsed = ParseManageSieveCommand(command, error);
  if (!parsed) {
    return "error: " + error;
  }
  // Flattening the result into one string lets each table case compare the name, the kinds of the
  // arguments and their texts, or the error, in a single expectation.
  std::string shown = parsed->name;
  for (const VManageSieveArgument& argument : parsed->arguments) {
    shown += (argument.isString ? " s:" : " n:") + argument.text;
  }
  return shown;
}

TEST(VManageSieveSyntax, Commands) {
  struct Case {
    std::string command;
    std::string parsed;
  };
  // The cases cover trailing blanks, literals of both kinds including an empty one and one holding
  // CR LF, the 1024-byte quoted boundary from both sides, and each error text.
  const std::vector<Case> cases = {
      {"capability", "CAPABILITY"},
      {"Logout  ", "LOGOUT"},
      {"HAVESPACE \"myscript\" 999999", "HAVESPACE s:myscript n:999999"},
      {"PUTSCRIPT \"a\" {4+}\r\nkeep", "PUTSCRIPT s:a s:keep"},
      {"PUTSCRIPT \"a\" {6}\r\nk\r\nep;", "PUTSCRIPT s:a s:k\r\nep;"},
      {"PUTSCRIPT {1+}\r\na {0}\r\n", "PUTSCRIPT s:a s:"},
      {"GETSCRIPT \"q\\\"uote\\\\d\"", "GETSCRIPT s:q\"uote\\d"},
      {"SETACTIVE \"\"", "SETACTIVE s:"},
      {"", "error: a command starts with its name"},
      {"123", "error: a command starts with its name"},
      {"NOOP\tx", "error: arguments are separated by blanks"},
      {"GETSCRIPT name", "error: arguments are strings or numbers"},
      {"GETSCRIPT \"open", "error: quoted string not closed"},
      {"GETSCRIPT \"bad\\n\"", "error: a quoted string may escape only \\ and \""},
      {"GETSCRIPT \"" + std::string(1025, 'x') + "\"",
       "error: quoted string longer than 1024 bytes; send a literal"},
      {"GETSCRIPT \"" + std::string(1024, 'x') + "\"", "GETSCRIPT s:" + std::string(1024, 'x')},
      {"PUTSCRIPT \"a\" {9}\r\nshort", "error: malformed literal"},
      {"PUTSCRIPT \"a\" {x}\r\n", "error: malformed literal"},
      {"HAVESPACE \"a\" 4294967296", "error: number too large"},
      {"HAVESPACE \"a\" 99999999999999999999", "error: number too large"},
  };
  for (const Case& c : cases) {
    // Streaming the command into the failure message shows which case failed.
    EXPECT_EQ(Parsed(c.command), c.parsed) << c.command;
  }
}

TEST(VManageSieveSyntax, TrailingLiteralsAndReplyStrings) {
  EXPECT_EQ(ManageSieveTrailingLiteral("PUTSCRIPT \"a\" {12}")->count, 12u);
  EXPECT_TRUE(ManageSieveTrailingLiteral("X {12}")->synchronizing);
  EXPECT_FALSE(ManageSieveTrailingLiteral("X {12+}")->synchronizing);
  EXPECT_FALSE(ManageSieveTrailingLiteral("X {}"));
  EXPECT_FALSE(ManageSieveTrailingLiteral("X {+}"));
  EXPECT_FALSE(ManageSieveTrailingLiteral("X {1x}"));
  // Nineteen digits exceed kCountDigitsMax, so this is no literal.
  EXPECT_FALSE(ManageSieveTrailingLiteral("X {1234567890123456789}"));
  // The braces must end the line; here "more" follows them.
  EXPECT_FALSE(ManageSieveTrailingLiteral("X \"{1}\" more"));
  EXPECT_EQ(ManageSieveString("a \"b\" \\"), "\"a \\\"b\\\" \\\\\"");
  EXPECT_EQ(ManageSieveString("line 1\r\n"), "{8}\r\nline 1\r\n");
  // 1025 plain bytes still take the literal form, from their length alone.
  EXPECT_EQ(ManageSieveString(std::string(1025, 'x')), "{1025}\r\n" + std::string(1025, 'x'));
}

}  // namespace

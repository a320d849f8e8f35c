/*
 * Table-driven tests of the start options, each row fed to ParseStartOptions or
 * StandardizeBasePath and compared with its expected result. New rules are added as rows rather
 * than as new tests. The first table checks which source sets the base directory and the console
 * flag. The second checks which action the arguments choose and which unknown argument is
 * reported. The third checks path normalisation against a fixed current directory.
 */
#include "core/VStartOptions.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(VStartOptionsTest, OptionsAndEnvironmentFollowTheirPrecedence) {
  // base and console are the expected results; a null envBase or envConsole stands for an unset
  // variable.
  struct Case {
    const char* name;
    std::vector<std::string_view> arguments;  // after the program name
    const char* envBase;
    const char* envConsole;
    std::optional<std::string> base;
    bool console;
  };
  // In the case-sensitive row, "--zelmbase" refuses the line, yet "--LogToConsole YES" after it
  // still sets the flag, because refusal does not stop the parse. In the empty-base row both
  // sources give "", and the result is still no base.
  const Case cases[] = {
      {"nothing given", {}, nullptr, nullptr, std::nullopt, false},
      {"environment only", {}, "/env", "YES", "/env", true},
      {"the option wins over the environment",
       {"--ZelmBase", "/opt"},
       "/env",
       nullptr,
       "/opt",
       false},
      {"an option in last position is ignored", {"--ZelmBase"}, "/env", nullptr, "/env", false},
      {"the last one of a repeated option wins",
       {"--ZelmBase", "/a", "--ZelmBase", "/b"},
       nullptr,
       nullptr,
       "/b",
       false},
      {"console copy needs YES exactly",
       {"--LogToConsole", "yes"},
       nullptr,
       nullptr,
       std::nullopt,
       false},
      {"the console option wins over the environment",
       {"--LogToConsole", "NO"},
       nullptr,
       "YES",
       std::nullopt,
       false},
      {"environment console value is exact too", {}, nullptr, "Yes", std::nullopt, false},
      {"option names are case-sensitive",
       {"--zelmbase", "/x", "--LogToConsole", "YES"},
       nullptr,
       nullptr,
       std::nullopt,
       true},
      {"a value is consumed, not read as an option",
       {"--ZelmBase", "--LogToConsole", "YES"},
       nullptr,
       nullptr,
       "--LogToConsole",
       false},
      {"an empty base counts as none", {"--ZelmBase", ""}, "", nullptr, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Tags any failure in this iteration with the row's name, since every row fails on the same
    // source lines.
    SCOPED_TRACE(c.name);
    // The vector converts to the span parameter, and its string_views point at literals that
    // outlive the call.
    const VStartOptions options = ParseStartOptions(c.arguments, c.envBase, c.envConsole);
    EXPECT_EQ(options.baseDirectory, c.base);
    EXPECT_EQ(options.logToConsole, c.console);
  }
}

TEST(VStartOptionsTest, HelpVersionAndUnknownArgumentsDecideWhetherToRun) {
  using Action = VStartOptions::Action;
  struct Case {
    std::vector<std::string_view> arguments;
    Action action;
    std::string unknown;
  };
  // In the "extra" row only the first unknown argument is reported, and "-v" after it is skipped.
  // The last three rows show a value that looks like an option is taken as a value, and a final
  // option without a value leaves the action at kRun.
  const Case cases[] = {
      {{}, Action::kRun, ""},
      {{"--ZelmBase", "/b", "--LogToConsole", "YES"}, Action::kRun, ""},
      {{"--help"}, Action::kShowHelp, ""},
      {{"--version"}, Action::kShowVersion, ""},
      {{"--ZelmBase", "/b", "--version"}, Action::kShowVersion, ""},
      // Help is answered even next to a mistake; the first of help and version wins.
      {{"--bogus", "--help"}, Action::kShowHelp, ""},
      {{"--help", "--bogus"}, Action::kShowHelp, ""},
      {{"--version", "--help"}, Action::kShowVersion, ""},
      {{"--bogus"}, Action::kRefuse, "--bogus"},
      {{"-h"}, Action::kRefuse, "-h"},
      {{"--HELP"}, Action::kRefuse, "--HELP"},
      {{"--ZelmBase=/b"}, Action::kRefuse, "--ZelmBase=/b"},
      {{"--ZelmBase", "/b", "extra", "-v"}, Action::kRefuse, "extra"},
      // An option's value is never an option of its own, even when it looks like one.
      {{"--ZelmBase", "--help"}, Action::kRun, ""},
      {{"--LogToConsole", "--bogus"}, Action::kRun, ""},
      {{"--LogToConsole"}, Action::kRun, ""},
  };
  for (const Case& c : cases) {
    // Joins the arguments with spaces to print beside a failure, because these rows have no name.
    std::string line;
    for (const std::string_view argument : c.arguments) {
      line += std::string(argument) + " ";
    }
    // Both environment values are null, so only the arguments decide.
    const VStartOptions options = ParseStartOptions(c.arguments, nullptr, nullptr);
    EXPECT_EQ(options.action, c.action) << line;
    EXPECT_EQ(options.unknownArgument, c.unknown) << line;
  }
}

TEST(VStartOptionsTest, BasePathsAreAbsoluteAndStandardised) {
  struct Case {
    std::string_view path;
    std::string_view expected;
  };
  const Case cases[] = {
      {"/srv/mail", "/srv/mail"},
      {"/srv/mail/", "/srv/mail"},
      {"/srv//x/../mail/./", "/srv/mail"},
      {"/../srv", "/srv"},
      {"/", "/"},
      {"var", "/home/me/var"},
      {"./var/../base", "/home/me/base"},
      {"../elsewhere/", "/home/elsewhere"},
      {"", "/Zelmora"},
  };
  for (const Case& c : cases) {
    // The current directory is fixed at "/home/me", so relative rows have a known result, e.g.
    // "var" gives "/home/me/var" and "" gives the default.
    EXPECT_EQ(StandardizeBasePath(c.path, "/home/me"), c.expected) << "path: '" << c.path << "'";
  }
}

}  // namespace

// Sieve run cost: how long a run of an ordinary filter takes over a small message, and how
// long the hostile scripts take that the step budget must stop (wildcards against a long
// field, long flag lists, a large body). The budget is the CPU bound per message: the time
// of the slowest hostile run is what one message can cost at most. Prints figures; asserts
// nothing. Last, what local delivery pays per round to find an account's script: an account
// without one, and one whose compiled script is cached.
//
// usage: sieve_bench [RUNS]   (default 20000)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/VSieveScriptCache.h"
#include "mailbox/VSieveInterpreter.h"
#include "mailbox/VSieveTestSupport.h"
#include "mailbox/VSieveValidator.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kOrdinary = R"(require ["fileinto", "variables", "envelope", "imap4flags"];
if header :is "Sender" "owner-ietf-mta-filters@imc.org" { fileinto "filter"; }
elsif address :domain :is ["From", "To"] "example.com" { keep; }
elsif anyof (not address :all :contains ["To", "Cc", "Bcc"] "me@example.com",
             header :matches "subject" ["*make*money*fast*", "*university*dipl*mas*"])
  { fileinto "spam"; }
elsif header :matches "List-ID" "*<*@*" { fileinto "INBOX.lists.${2}"; }
else { addflag "\\Seen"; fileinto "personal"; }
)";

// Seconds per run of `script` over `message`, and the outcome's error, if any.
double Time(const std::string& script, const VSieveMessage& message, int runs, std::string& error) {
  VResult<VSieveScript> compiled = VSieveValidator::Compile(script);
  if (!compiled.ok()) {
    error = compiled.status().text();
    return 0;
  }
  VSieveEnvironment environment;
  environment.userAddresses = {"user@example.com"};
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    error = VSieveInterpreter::Run(compiled.value(), message, environment).error;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

void Report(const char* what, const std::string& script, const VSieveMessage& message, int runs) {
  std::string error;
  const double seconds = Time(script, message, runs, error);
  std::printf("%-44s %10.1f us/run  %s\n", what, seconds * 1e6,
              error.empty() ? "(completed)" : error.c_str());
}

// Microseconds per VSieveScriptCache::Find of the account folder `folder`.
double FindTime(const std::string& folder, int runs) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    (void)VSieveScriptCache::Find(folder);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / runs * 1e6;
}

void ReportLookups(int runs) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("sieve-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "sieve");
  std::printf("%-44s %10.2f us/look-up\n", "account without a script", FindTime(folder, runs));
  std::ofstream(folder / "sieve" / "rules.sieve") << kOrdinary;
  std::ofstream(folder / "sieve" / "active") << "rules";
  std::printf("%-44s %10.2f us/look-up\n", "account with a cached script", FindTime(folder, runs));
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20000;
  const VSieveTestMessage small(
      "From: Ann <ann@example.org>\nTo: Bob <bob@example.net>\nSubject: Lunch on Friday\n"
      "List-ID: Friends <friends@lists.example.org>\n\nSee you there.\n");
  Report("ordinary filter, small message", kOrdinary, small, runs);

  std::string longField(60000, 'a');
  const VSieveTestMessage wide("Subject: " + longField + "\n\nx\n");
  std::string wildcards;
  for (int i = 0; i < 200; ++i) {
    wildcards += "if header :matches \"subject\" \"*a*a*a*a*a*a*b\" { keep; }\n";
  }
  Report("200 x :matches *a*a*a*a*a*a*b on 60 KB field", wildcards, wide, 3);

  std::string flags = "require \"imap4flags\";\n";
  std::string list;
  for (int i = 0; i < 1500; ++i) {
    list += "f" + std::to_string(i) + " ";
  }
  for (int i = 0; i < 3; ++i) {
    flags += "addflag \"" + list + "\";\nremoveflag \"" + list + "\";\n";
  }
  Report("addflag/removeflag of 1500 flags x 3", flags, small, 20);

  const VSieveTestMessage big("Subject: big\n\n" + std::string(8 << 20, 'x') + "\n");
  std::string body = "require \"body\";\n";
  for (int i = 0; i < 50; ++i) {
    body += "if body :raw :contains \"needle\" { keep; }\n";
  }
  Report("50 x body :raw :contains on 8 MB", body, big, 1);
  ReportLookups(runs);
  return 0;
}

// Sieve scripts come from users (ManageSieve, the user's page); header values from anyone. Any
// text is read as a header value with encoded words, and parsed and checked as a script
// without crashing; every fault is reported as "line N: reason"; a script that passes runs
// over a fixed message to an end within its step budget, never with more actions or redirects
// than the limits allow, and a run that fails leaves exactly the implicit keep. As a vacation
// :from, a text that is accepted makes a From: field that reads back as the same address.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/VFuzzCheck.h"
#include "mailbox/VSieveInterpreter.h"
#include "mailbox/VSieveParser.h"
#include "mailbox/VSieveTestSupport.h"
#include "mailbox/VSieveVacation.h"
#include "mailbox/VSieveValidator.h"
#include "queue/VRFC822.h"
#include "queue/VSenderVerdict.h"

namespace {

const char* const kMessage =
    "From: Wile Coyote <coyote@acme.example.com>\n"
    "To: user@example.com, \"Doe, J.\" <jd@example.net>\n"
    "Cc: team@example.org\n"
    "Subject: [acme-users] version 1.0 is out\n"
    "List-ID: ACME users <acme-users@lists.example.org>\n"
    "Message-ID: <1@acme.example.com>\n"
    "\n"
    "Please check the missile coordinates.\n";

bool IsLineMessage(std::string_view text) {
  return text.rfind("line ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes as a header value: decoding never grows a text much (a byte of a charset
  // becomes at most three of UTF-8) and leaves a one-line value without encoded words alone.
  const std::string decoded = DecodeHeaderWords(text);
  FuzzCheck(decoded.size() <= 3 * text.size(), "an encoded word that grew", text);
  // (Folded lines are joined: only a one-line value is left as it is.)
  const bool plain = text.find("=?") == std::string_view::npos &&
                     text.find_first_of("\r\n") == std::string_view::npos;
  FuzzCheck(!plain || decoded == text, "a plain value changed", text);
  // The same bytes as a vacation :from: what is sent reads back as the address checked.
  if (const std::optional<VSieveVacationFrom> from = ParseSieveVacationFrom(text)) {
    const std::optional<VSieveVacationFrom> again = ParseSieveVacationFrom(from->field);
    FuzzCheck(again && again->address == from->address && again->field == from->field,
              "a :from field that reads back otherwise", text);
  }
  // And as our results field: reading it never crashes.
  (void)ForgedSenderReason(text, "mx.example");
  VResult<VSieveScript> parsed = VSieveParser::Parse(text);
  FuzzCheck(parsed.ok() || IsLineMessage(parsed.status().text()), "a parse fault without a line",
            text);
  VResult<VSieveScript> script = VSieveValidator::Compile(text);
  if (!script.ok()) {
    FuzzCheck(IsLineMessage(script.status().text()), "a check fault without a line", text);
    return 0;
  }
  FuzzCheck(parsed.ok(), "a script that compiles but does not parse", text);

  static const VSieveTestMessage message(kMessage, "sender@example.org", "user@example.com");
  VSieveTestVacationMemory memory;
  VSieveEnvironment environment;
  environment.userAddresses = {"user@example.com"};
  environment.now = 1'700'000'000;
  environment.vacationMemory = &memory;
  environment.limits.stepsMax = 200'000;  // small, so that a slow script shows as a timeout
  const VSieveOutcome outcome = VSieveInterpreter::Run(script.value(), message, environment);
  FuzzCheck(!outcome.actions.empty(), "a run without any action", text);
  if (!outcome.error.empty()) {
    FuzzCheck(IsLineMessage(outcome.error), "a run-time fault without a line", text);
    FuzzCheck(outcome.actions.size() == 1 && outcome.actions[0].implicit,
              "a failed run that does more than keep", text);
    return 0;
  }
  std::size_t redirects = 0;
  for (const VSieveAction& action : outcome.actions) {
    redirects += action.kind == VSieveAction::Kind::kRedirect ? 1 : 0;
  }
  FuzzCheck(redirects <= environment.limits.redirectsMax, "too many redirects", text);
  FuzzCheck(outcome.actions.size() <= environment.limits.actionsMax + 1, "too many actions", text);
  return 0;
}

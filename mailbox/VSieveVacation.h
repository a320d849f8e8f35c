#pragma once
// Whether a "vacation" action replies (RFC 5230 sections 4.5 to 4.7 and 5, RFC 3834), and
// the reply it makes. Never to a bounce, a list, an automatic message, a sender of the
// account's own, or a message that does not name the account in its recipient fields; once
// per sender and handle in the period of :days, by the injected memory and the run's time.
// The decision only reads the memory: VSieveInterpreter records the reply once the whole run
// has succeeded, so a run that fails later does not silence the next reply. Any thread.

#include <optional>
#include <string>
#include <vector>

#include "mailbox/VSieveAction.h"
#include "mailbox/VSieveEnvironment.h"
#include "mailbox/VSieveMessage.h"

struct VSieveVacationRequest {
  std::string reason;
  std::optional<std::uint64_t> days;
  std::optional<std::string> subject;
  std::optional<std::string> from;
  std::vector<std::string> addresses;  // :addresses, besides the account's own
  bool mime = false;
  std::optional<std::string> handle;
};

struct VSieveVacationDecision {
  std::optional<VSieveVacationReply> reply;  // set when a reply is due
  std::string whyNot;                        // why not, for the log
};

VSieveVacationDecision DecideSieveVacation(const VSieveMessage& message,
                                           const VSieveEnvironment& environment,
                                           const VSieveVacationRequest& request);

#pragma once
// Whether a "vacation" action replies (RFC 5230 sections 4.5 to 4.7 and 5, RFC 3834), and
// the reply it makes. Never to a bounce, a list, an automatic message, a sender of the
// account's own, a message that does not name the account in its recipient fields, or a
// sender our own checks found forged (SPF or DMARC fail in our "Authentication-Results:"
// field); once per sender and handle in the period of :days, by the injected memory and the
// run's time; and within the account's budget of automatic replies.
// The reply comes from :from only when that is one address the account may send as
// (VSieveEnvironment::maySendAs), else from the account's main address; its subject is
// :subject, else a fixed text (not the sender's subject: the reply goes where the message's
// return path says, and a stranger's text must not travel on under our name).
// The decision only reads the memory: VSieveInterpreter records the reply once the whole run
// has succeeded, so a run that fails later does not silence the next reply. Any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/VSieveAction.h"
#include "mailbox/VSieveEnvironment.h"
#include "mailbox/VSieveMessage.h"
#include "mailbox/VSieveScript.h"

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
  std::string note;                          // for the log beside a reply (a :from not taken)
};

// The subject of a reply when the script gives none.
inline constexpr std::string_view tSieveVacationSubject = "Automatic reply";

VSieveVacationDecision DecideSieveVacation(const VSieveMessage& message,
                                           const VSieveEnvironment& environment,
                                           const VSieveVacationRequest& request);

// A :from text as the reply's From: field gets it: the one address of "addr", "<addr>" or
// "Name <addr>", and the field's value made anew from them (the name quoted), so that what
// was checked is what is sent. None for anything else (no address, several, a group).
struct VSieveVacationFrom {
  std::string address;
  std::string field;
};
std::optional<VSieveVacationFrom> ParseSieveVacationFrom(std::string_view text);

// The first vacation :from written literally in `script` that is not an address the account
// may send as: "line N: reason"; OK when there is none. (A :from made by variables is
// checked when the script runs.)
VStatus CheckSieveVacationFrom(const VSieveScript& script,
                               const std::function<bool(std::string_view address)>& maySendAs);

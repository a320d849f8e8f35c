#pragma once
// What a Sieve run decided: the actions in the order the script took them, ending with the
// implicit keep when nothing cancelled it, and the error that ended a failed run. The run
// never performs an action; local delivery does.

#include <string>
#include <vector>

struct VSieveVacationReply {
  std::string to;       // the envelope sender of the message
  std::string from;     // :from, or the account's main address
  std::string subject;  // :subject, or "Auto: " and the message's subject
  std::string reason;   // the text (a MIME entity with :mime)
  bool mime = false;
  std::string inReplyTo;  // the message's Message-ID, for In-Reply-To and References
  std::string handle;
  int days = 0;
};

struct VSieveAction {
  enum class Kind { kKeep, kFileinto, kRedirect, kDiscard, kReject, kEreject, kVacation };
  Kind kind = Kind::kKeep;
  std::string target;              // fileinto: the mailbox; redirect: the address; reject: the text
  bool copy = false;               // :copy
  bool create = false;             // fileinto :create
  bool implicit = false;           // the implicit keep
  std::vector<std::string> flags;  // keep and fileinto (imap4flags)
  VSieveVacationReply vacation;    // kVacation
  int line = 0;                    // of the command; 0 for the implicit keep
};

struct VSieveOutcome {
  std::vector<VSieveAction> actions;
  std::string error;  // "line N: reason" when the run failed; actions is then the implicit keep
  std::vector<std::string> notes;  // for the log: "line N: no vacation reply: why"
};

#pragma once
// VSieveSender: the messages a Sieve script sends at local delivery, queued like the server's
// other generated mail (a new queue file handed to the enqueuer).
//   redirect  the message unchanged, with "X-Sieve-Redirected-By: <account address>" in
//             front, to the new address; the envelope keeps the original return path
//             (RFC 5228 section 4.2), so a failure goes back to the original sender.
//   vacation  a reply from the account to the envelope sender with an empty return path,
//             "Auto-Submitted: auto-replied", and In-Reply-To and References naming the
//             message (RFC 5230 section 5, RFC 3834).
// The texts are composed by pure functions, so each can be tested alone. Any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/VStatus.h"
#include "mailbox/VSieveAction.h"

class VQueuedMessageSource;
class VSieveMessage;

class VSieveSender {
 public:
  // Names the account that redirected a copy; a copy that comes back with its own account
  // named is not redirected again (a loop).
  static constexpr const char* tRedirectedByHeader = "X-Sieve-Redirected-By";

  // Whether the message already carries tRedirectedByHeader naming `accountAddress` (letter
  // case ignored).
  static bool WasRedirectedBy(const VSieveMessage& message, std::string_view accountAddress);

  // The envelope and the header put in front of a redirected copy. `returnPath` is the
  // original as the queue keeps it ("<a@b>", "<>"; "<Unknown>" becomes "<>"). Nothing when an
  // address cannot be stored in an envelope.
  static VResult<std::string> RedirectHead(std::string_view returnPath, std::string_view to,
                                           std::string_view accountAddress, std::uint32_t now);
  // The whole queue file of a vacation reply: envelope, header and text.
  static VResult<std::string> VacationText(const VSieveVacationReply& reply, std::uint32_t now,
                                           std::uint32_t fileID, std::string_view domain);

  // Queues the copy of `message`; an error text (for the log) when it could not be queued.
  static VStatus Redirect(VQueuedMessageSource& message, std::string_view to,
                          std::string_view accountAddress, std::uint32_t now);
  static VStatus Vacation(const VSieveVacationReply& reply, std::uint32_t now);
};

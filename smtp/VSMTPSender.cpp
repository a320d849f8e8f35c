/*
 * Checks the sender header fields of a logged-in submission: From, Sender, Resent-From and
 * Resent-Sender are read in that order, and the first refusal text found is returned, or nullopt
 * when all pass.
 */
#include "smtp/VSMTPSender.h"

#include "queue/VRFC822.h"

std::optional<std::string> ForeignSenderFields(std::string_view headers,
                                               const VOwnAddressCheck& isOwn) {
  for (const std::string_view name : {tRFCFrom, tRFCSender, tRFCResentFrom, tRFCResentSender}) {
    const VHeaderAddresses found = ReadHeaderAddresses(headers, name);
    if (!found.list.complete) {
      return std::string(name) + ": field is not a list of addresses";
    }
    // Only mailbox entries count and are checked: a group such as "undisclosed:;" leaves any
    // false, so a From naming only it is refused.
    bool any = false;
    bool own = true;
    for (const VListedAddress& entry : found.list.entries) {
      if (entry.kind == VListedAddress::Kind::kMailbox) {
        any = true;
        own = own && isOwn(entry.localPart, entry.domain);
      }
    }
    // RFC 5322 3.6: exactly one From field; a reader shows one of several, any of them.
    if (name == tRFCFrom && (found.fields != 1 || !any)) {
      return "exactly one From: field with an address is needed";
    }
    if (!own) {
      return std::string(name) + ": address not owned by the logged-in user";
    }
  }
  return std::nullopt;
}

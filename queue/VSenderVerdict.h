#pragma once
// Whether the server may write back to a message's return path, by what its own sender checks
// recorded in the "Authentication-Results:" field (RFC 8601) it put on top of the message as
// it arrived. Mail about a message (delivery reports, a Sieve reject, a vacation reply) goes
// to the return path; when SPF said that path's domain did not send the message, or DMARC
// said its From: domain was forged, the return path is most likely someone else's, and an
// answer would send a stranger's text to an innocent party under our name. The verdict lives
// in the stored message, so it survives a restart. Pure; any thread.

#include <string>
#include <string_view>

// The name of the field.
inline constexpr std::string_view tAuthenticationResults = "Authentication-Results";

// Why nothing may be sent to the return path, from the value of an "Authentication-Results:"
// field (unfolded or not): "spf=fail" or "spf=softfail", or "dmarc=fail". Empty when the
// results say neither, and when the field's authserv-id is not `authservID` (another
// server's field proves nothing).
std::string ForgedSenderReason(std::string_view resultsValue, std::string_view authservID);

// The same for the start of a header block (lines ending in CR LF or LF, up to its empty
// line): the first "Authentication-Results:" field decides, as the server puts its own above
// every field the message came with.
std::string ForgedSenderReasonInHeader(std::string_view header, std::string_view authservID);

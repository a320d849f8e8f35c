// "Message/<id>": one message in memory: return path, message ID, envelope ID, subject,
// sizes and creation date, and every recipient with its state, the host it waits for, the
// last reply of the remote server and the time of the next attempt.

#include <algorithm>
#include <string>
#include <vector>

#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
#include "queue/VMessage.h"
#include "queue/VRFC822.h"
#include "web/VQueuePages.h"
#include "web/VWebStream.h"

namespace {

std::string_view StateName(const VMessage::AddressState& state) {
  if (state.delivering) {
    return "being delivered";
  }
  switch (state.status) {
    case VAddressStatus::kDelivered:
      return "delivered";
    case VAddressStatus::kRelayed:
      return "relayed";
    case VAddressStatus::kFailed:
      return "failed";
    case VAddressStatus::kWaiting:
    case VAddressStatus::kInactive:
      break;
  }
  return "waiting";
}

// A report text keeps "^0" where the address goes.
std::string ReplyText(const VMessage::AddressState& state) {
  std::string reply = state.lastReply;
  for (std::size_t at = reply.find("^0"); at != std::string::npos; at = reply.find("^0", at)) {
    reply.replace(at, 2, state.address);
    at += state.address.size();
  }
  return reply;
}

std::string AddressRow(const VMessage::AddressState& state, std::uint32_t now) {
  std::string next = "-";
  if (!state.host.empty() && !state.delivering) {
    if (state.nextAttempt <= now) {
      next = "now";
    } else {
      next.clear();
      PutShortDateTimeInBuffer(state.nextAttempt, localTimeDelta.load(), now, next);
    }
  }
  // The host with the TLS policy its last connection followed: "mx.example (MTA-STS
  // enforce, id 20240101)".
  std::string host = state.host.empty() ? std::string("-") : EscapeHTML(state.host);
  if (!state.tlsPolicy.empty()) {
    host += " (" + EscapeHTML(state.tlsPolicy) + ")";
  }
  return "<TR><TD>" + EscapeHTML(state.address) + "</TD><TD>" + std::string(StateName(state)) +
         "</TD><TD>" + host + "</TD><TD>" + EscapeHTML(ReplyText(state)) + "</TD><TD>" + next +
         "</TD></TR>\r\n";
}

}  // namespace

std::optional<VTemplate> VMessageInfoWeb::webSettings(bool /*hasParameters*/, VWebStream& stream,
                                                      std::string_view document,
                                                      std::uint32_t* /*continueData*/) {
  std::string_view rest = document;
  if (!DoesBeginWithPathComponent(rest, VQueuePages::tMessagePage)) {
    return std::nullopt;
  }
  // The number at the start of the rest; one too large for a file ID names no message.
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    id = std::min<std::uint64_t>(id * 10 + static_cast<std::uint64_t>(rest[i] - '0'), 1ULL << 33);
  }
  if (id == 0 || id > 0xFFFFFFFFULL) {
    return std::nullopt;
  }
  const std::shared_ptr<VMessage> message = VMessage::messageByID(static_cast<std::uint32_t>(id));
  if (!message) {
    return std::nullopt;
  }
  std::optional<VTemplate> page =
      stream.loadWebFile(VQueuePages::tMessagePage, "html", VQueuePages::MonitorWebFolder);
  if (!page) {
    return std::nullopt;
  }
  page->substituteStringWithHTMLEscapes(message->returnPath(), 'P');
  page->substituteStringWithHTMLEscapes(message->messageID().value_or(std::string()), 'I');
  page->substituteStringWithHTMLEscapes(message->envelopeID().value_or(std::string()), 'E');
  page->substituteStringWithHTMLEscapes(message->subject().value_or(std::string()), 'S');
  page->substituteString(std::to_string(message->fileSize()), 'Z');
  page->substituteString(std::to_string(message->messageOffset()), 'z');
  std::string date;
  PutRFCDateInBuffer(message->createDate(), localTimeDelta.load(), date);
  page->substituteStringWithHTMLEscapes(date, 'D');
  const std::uint32_t now = GetGMTTime();
  std::string rows;
  for (const VMessage::AddressState& state : message->addressStates()) {
    rows += AddressRow(state, now);
  }
  page->substituteString(rows, 'U');
  page->substituteStringWithHTMLEscapes(rest, 'N');
  return page;
}

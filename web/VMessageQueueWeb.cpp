// "Queue": one row per message in memory (check box, file ID linked to its page, size,
// return path, creation time, active and done addresses, the first active address), with a
// filter on the file ID and the actions "Delete" and "Retry" for the checked messages (for a
// login with "ServerSettings" only).

#include <charconv>
#include <string>
#include <vector>

#include "accounts/VAccount.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
#include "queue/VMessage.h"
#include "queue/VRFC822.h"
#include "web/VQueuePages.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr std::size_t kFilterMax = 99;
constexpr int kCheckedMax = 1000;  // message IDs one request acts on

// One row; the return path and the first address share what room the row has left.
std::string QueueRow(const VMessage& message, std::uint32_t now, int nActive, int nDone,
                     const std::string& first) {
  const std::string id = std::to_string(message.fileID());
  std::string created;
  PutShortDateTimeInBuffer(message.createDate(), localTimeDelta.load(), now, created);
  const std::string head = "<TR><TD><INPUT TYPE=\"checkbox\" NAME=\"DMsg\" VALUE=\"" + id +
                           "\"></TD><TD><A HREF=\"Message/" + id + ".html\">" + id +
                           "</A></TD><TD>" + std::to_string((message.fileSize() + 1023) / 1024) +
                           "K</TD><TD>";
  const std::string middle = "</TD><TD>" + created + "</TD><TD>" + std::to_string(nActive) + "+" +
                             std::to_string(nDone) + " ";
  const std::string tail = "</TD></TR>\r\n";
  const std::size_t fixed = head.size() + middle.size() + tail.size();
  const std::size_t room = fixed < VQueuePages::kRowMax ? VQueuePages::kRowMax - fixed : 0;
  const std::string address = VQueuePages::CutEscaped(
      std::string_view(first).substr(0, VQueuePages::kFirstAddressMax), room / 2);
  const std::string path = VQueuePages::CutEscaped(message.returnPath(), room - address.size());
  return head + path + middle + address + tail;
}

// Deletes or retries every checked message; the result line.
std::optional<std::string> ApplyAction(const VWebStream& stream) {
  const bool remove = stream.getParameterText(1, "Delete", 0).has_value();
  const bool retry = stream.getParameterText(1, "Retry", 0).has_value();
  if (!remove && !retry) {
    return std::nullopt;
  }
  // The Monitor realm only looks: deleting (no report to the sender) and forcing retries
  // need the right to change the server ("Master" holds every right).
  if (!stream.loginHasAccess(VAccount::tServerSettingsAccess)) {
    return std::string("Only an administrator with the ServerSettings right may ") +
           (remove ? "delete" : "retry") + " messages";
  }
  const std::string who = stream.loginName();
  int done = 0;
  std::string errors;
  for (int index = 0; index < kCheckedMax; ++index) {
    const std::optional<std::string> value = stream.getParameterText(20, "DMsg", index);
    if (!value) {
      break;
    }
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), id);
    const bool valid = error == std::errc() && end == value->data() + value->size() && id != 0;
    const VStatus status = !valid   ? VStatus::Error("not a message ID")
                           : remove ? VMessage::DeleteFromQueue(id, who)
                                    : VMessage::RetryNow(id, who);
    if (status.ok()) {
      ++done;
    } else {
      errors += (errors.empty() ? "" : "; ") + *value + ": " + status.text();
    }
  }
  if (!errors.empty()) {
    return errors;
  }
  return std::string(remove ? "Deleted " : "Retrying ") + std::to_string(done) + " message(s)";
}

}  // namespace

std::optional<VTemplate> VMessageQueueWeb::webSettings(bool hasParameters, VWebStream& stream,
                                                       std::string_view /*document*/,
                                                       std::uint32_t* /*continueData*/) {
  std::string filter;
  std::optional<std::string> result;
  if (hasParameters) {
    filter = stream.getParameterText(kFilterMax, "Filter", 0).value_or(std::string());
    result = ApplyAction(stream);
  }
  std::optional<VTemplate> page =
      stream.loadWebFile(VQueuePages::tQueuePage, "html", VQueuePages::MonitorWebFolder);
  if (!page) {
    return std::nullopt;
  }
  const std::uint32_t now = GetGMTTime();
  std::string rows;
  std::int32_t total = 0;
  std::int32_t shown = 0;
  VMessage::forEachMessage([&](const VMessage& message) {
    int nActive = 0;
    int nDone = 0;
    std::string first;
    message.calcAddresses(nActive, nDone, first);
    // A quarantined message waits for "Retry" (release) or "Delete".
    if (message.isHeld()) {
      first = "held: " + message.heldReason();
    }
    // A deleted message with nothing left to deliver is on its way out: not shown again.
    if (message.deletedByAdministrator() && nActive == 0) {
      return;
    }
    ++total;
    if (MatchFilter(std::to_string(message.fileID()), filter)) {
      ++shown;
      rows += QueueRow(message, now, nActive, nDone, first);
    }
  });
  page->substituteString(rows, 'U');
  page->substituteNumber(shown, 'C');
  page->substituteNumber(total, 'T');
  // Beyond the memory limit messages wait as files only: counted here, listed once read in.
  const std::size_t waiting = VMessage::waitingFileCount();
  page->substituteString(
      waiting == 0 ? std::string()
                   : std::to_string(waiting) + " more wait as files and are listed once read in.",
      'W');
  const VTemplate filterField = FormHTMLStringField("Filter", filter, false, 30, kFilterMax);
  page->substituteData(&filterField, 'F');
  // The result may quote a message ID the client sent: it is escaped like every result.
  page->substituteHTMLResultCode(result);
  return page;
}

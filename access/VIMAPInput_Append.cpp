#include "access/VIMAPInput.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "access/VIMAPInput_private.h"
#include "access/VIMAPSyntax.h"
#include "access/VSpooledLiteral.h"
#include "accounts/VAccount.h"
#include "core/VUtilities_Time.h"
#include "mailbox/VMailbox.h"
#include "queue/VRFC822.h"

// APPEND name [flags] [date] literal. The mailbox stores the text with CR LF line ends
// (a bare LF or CR becomes CR LF, an unterminated last line is completed) and flushes it
// before the OK goes out. After login the message text was read into a temporary file
// (spooled_), and the command holds an empty literal in its place.
void VIMAPInput::appendCommand(VIMAPScanner& scanner) {
  if (!checkLogin()) {
    return;
  }
  std::uint32_t internalDate = GetGMTTime();
  messageFlags flags = 0;
  std::vector<std::string> keywords;
  const std::optional<std::string> name = scanner.readMailboxName();
  bool good = name.has_value();
  if (good && scanner.peek() == '(') {
    const std::optional<messageFlags> given = scanner.readFlagSet(&keywords);
    good = given.has_value();
    flags = given.value_or(0);
  }
  if (good && scanner.peek() == '"') {
    const std::optional<std::string> date = scanner.readQuoted();
    internalDate = date ? ReadIMAPDateFromBuffer(*date) : 0;
    good = internalDate != 0;
  }
  const std::optional<std::string> text =
      good && scanner.peek() == '{' ? scanner.readLiteral() : std::nullopt;
  if (!text || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  std::optional<std::string_view> message = *text;
  if (spooled_) {
    if (spooled_->failed()) {
      sendNo(tNoRoomForMessage);  // logged as it failed
      return;
    }
    message = spooled_->text();
    if (!message) {
      log(kLogFailures, "cannot map the temporary file of an APPEND: %e", errno);
      sendNo(tSystemError);
      return;
    }
  }
  // The text would end at a NUL byte in many a reader: refused rather than cut.
  if (message->find('\0') != std::string_view::npos) {
    sendNo(tNulInMessage);
    return;
  }
  std::optional<VMailboxHandle> opened = openNamedMailbox(*name, true);
  if (!opened) {
    return;
  }
  std::int32_t uid = 0;
  const VStatus status = opened.value()->appendMessage(
      *message, static_cast<messageFlags>(flags & kIMAPStoredFlags), internalDate, &uid, keywords);
  // The new UID (RFC 4315) spares a synchronizing client a search for the message it sent.
  const std::uint32_t validity = status.ok() ? EnsureUIDValidity(*opened.value()) : 0;
  opened.value().reset();
  if (!status.ok()) {
    sendNo(OverQuota(status.text()));
    return;
  }
  if (reportMailboxUpdates(true)) {
    sendTagged("OK", "[APPENDUID " + std::to_string(validity) + " " + std::to_string(uid) +
                         "] APPEND completed");
  }
}

#pragma once
// The texts the SMTP server composes: reply lines and the "Received:" trace header. Pure
// functions (the caller passes names, numbers and the time), so any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A reply is cut to fit the session's 4096-byte send buffer.
inline constexpr std::size_t kSMTPReplyMax = 4096;
// The end of the envelope and the trace header are written in one piece of at most this.
inline constexpr std::size_t kReceivedHeaderMax = 497;
// Characters of a HELO name kept in the trace header's comment.
inline constexpr std::size_t kHeloCommentNameMax = 58;

// Three digits of `code`, '-' for a continued reply or a blank, then the parameter and a
// blank when given, the message, a blank and the comment when given, CR LF.
std::string FormSMTPReply(int code, bool continued, std::optional<std::string_view> parameter,
                          std::string_view message,
                          std::optional<std::string_view> comment = std::nullopt);

// What a trace header needs to know about one message.
struct VReceivedInfo {
  std::string_view remoteHostName;   // the verified HELO name, or "[a.b.c.d]"
  std::string_view fromHostComment;  // empty: no comment
  std::string_view mailHostName;     // the "by" host: MailHostName
  std::string_view serverVersion;
  bool extendedService = false;  // the client greeted with EHLO
  bool tls = false;              // the session runs under TLS
  bool authenticated = false;    // the client logged in with AUTH
  std::uint32_t fileID = 0;
  std::optional<std::string_view> onlyRecipient;  // the raw address when there is just one
  std::uint32_t gmtSeconds = 0;
  std::int32_t localTimeDelta = 0;
};

// The "with" word of the trace header (RFC 3848): "SMTP" after HELO, "ESMTP" after EHLO,
// with "S" under TLS and "A" after a login ("ESMTPSA").
std::string ReceivedProtocol(const VReceivedInfo& info);

// CR LF (the end of the envelope), then the three lines of the "Received:" header. A header
// longer than kReceivedHeaderMax bytes is cut there, still ending with CR LF.
std::string FormReceivedHeader(const VReceivedInfo& info);

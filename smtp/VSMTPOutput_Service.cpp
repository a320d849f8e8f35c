// Command lines, replies and reports of the SMTP client dialogue.

#include "smtp/VSMTPOutput.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "smtp/VSMTPOutput_private.h"
#include "smtp/VSMTPReply.h"

bool VSMTPOutput::sendCommand(std::string_view command, std::optional<std::string_view> parameter,
                              bool brackets, std::string_view options) {
  std::string line(command);
  if (parameter) {
    const bool addBrackets = brackets && (parameter->empty() || parameter->front() != '<');
    line += ' ';
    if (addBrackets) {
      line += '<';
    }
    line += *parameter;
    if (addBrackets) {
      line += '>';
    }
  }
  line += options;
  if (line.size() > kSendBufferSize - 2) {
    line.resize(kSendBufferSize - 2);
  }
  line += "\r\n";  // writeData logs the line
  return writeData(line, kCommandWriteTimeOut);
}

std::chrono::milliseconds VSMTPOutput::ReplyTime(VReplyWait wait, std::int32_t replyTimeout) {
  // RFC 5321 4.5.3.2: 5 minutes for the greeting, EHLO, MAIL and RCPT, 2 for DATA, 3 for
  // each block of text, 10 for the final dot; all scaled by the one setting.
  const std::chrono::milliseconds base(std::int64_t{std::max(replyTimeout, 1)} * 1000);
  switch (wait) {
    case VReplyWait::kDataStart:
      return base * 2 / 5;
    case VReplyWait::kDataBlock:
      return base * 3 / 5;
    case VReplyWait::kDataEnd:
      return base * 2;
    case VReplyWait::kGreeting:
    case VReplyWait::kCommand:
      break;
  }
  return base;
}

int VSMTPOutput::dataBlockSeconds() const {
  const auto time = ReplyTime(VReplyWait::kDataBlock, OutputSettings().replyTimeout.load());
  return static_cast<int>(std::max<std::int64_t>((time.count() + 999) / 1000, 1));
}

bool VSMTPOutput::readResponseLines(VReplyWait wait, bool ehlo) {
  // The whole reply, however many lines, has one deadline and bounded lines and bytes: a
  // relay that trickles continuation lines or sends them without end must not hold the
  // channel.
  const Deadline deadline =
      std::chrono::steady_clock::now() + ReplyTime(wait, OutputSettings().replyTimeout.load());
  std::size_t lines = 0;
  std::size_t bytes = 0;
  replyFault_.clear();
  for (;;) {
    if (!readResponseUntil(deadline)) {
      if (readTimedOut()) {
        return replyFailed(tReplyTimeOut);
      }
      return lineTooLong() ? replyFailed(tReplyTooLong) : false;
    }
    ++lines;
    bytes += responseLine().size() + 2;
    if (lines > kReplyLinesMax || bytes > kReplyBytesMax) {
      return replyFailed(tReplyTooLong);
    }
    const VSMTPReplyLine reply = ParseSMTPReplyLine(responseLine());
    lastReply_ = cleanLastReply();  // readResponse has logged the line
    respCode_ = reply.code;
    if (wait == VReplyWait::kGreeting) {
      if (reply.code != 220) {
        return replyFailed(tBadPrompt);
      }
      if (GreetingAnnouncesESMTP(responseLine())) {
        extendedService_ = true;
      }
    }
    if (ehlo) {
      if (SMTPReplyNamesKeyword(reply.text, "DSN")) {
        supportsDSN_ = true;
      } else if (SMTPReplyNamesKeyword(reply.text, "SIZE")) {
        supportsSIZE_ = true;
      } else if (SMTPReplyNamesKeyword(reply.text, "STARTTLS")) {
        supportsSTARTTLS_ = true;
      }
    }
    if (!reply.continued) {
      return true;
    }
  }
}

bool VSMTPOutput::replyFailed(std::string_view why) {
  replyFault_ = why;
  log(kLogProblems, "%s at %s", why, remoteAddress_.literal());
  return false;
}

std::string VSMTPOutput::cleanLastReply() const {
  // A remote reply lands in reports and logs: it must not bring line breaks or other
  // control bytes with it.
  std::string clean;
  for (const char c : responseLine()) {
    clean.push_back(static_cast<unsigned char>(c) < ' ' || c == '\x7f' ? ' ' : c);
  }
  return clean;
}

std::string VSMTPOutput::reportFor(std::string_view pattern, std::string_view text) const {
  std::string relay;
  if (std::shared_ptr<VSMTPOutputState> state = OutputState(); state && theHost_) {
    std::lock_guard<VLock> guard(state->channelsLock);
    if (theHost_->relay) {
      relay = theHost_->relay->name;
    }
  }
  return FillReport(pattern, hostNameForReports(), lastReply_, text, relay);
}

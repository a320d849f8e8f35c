// Command lines, replies and reports of the SMTP client dialogue.

#include "smtp/VSMTPOutput.h"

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

bool VSMTPOutput::readResponseLines(bool ehlo) {
  for (;;) {
    if (!readResponse(kReplyTimeOut)) {
      return false;
    }
    const VSMTPReplyLine reply = ParseSMTPReplyLine(responseLine());
    lastReply_ = cleanLastReply();  // readResponse has logged the line
    respCode_ = reply.code;
    if (ehlo) {
      if (SMTPReplyNamesKeyword(reply.text, "DSN")) {
        supportsDSN_ = true;
      } else if (SMTPReplyNamesKeyword(reply.text, "SIZE")) {
        supportsSIZE_ = true;
      }
    }
    if (!reply.continued) {
      return true;
    }
  }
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

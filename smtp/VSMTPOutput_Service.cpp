// Command lines, replies and reports of the SMTP client dialogue.

#include "smtp/VSMTPOutput.h"

#include <mutex>

#include "smtp/VSMTPOutput_private.h"

namespace {

bool IsKeyword(std::string_view text, std::string_view keyword) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  if (text.size() < keyword.size()) {
    return false;
  }
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    const char c = text[i];
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != keyword[i]) {
      return false;
    }
  }
  return text.size() == keyword.size() || text[keyword.size()] == ' ' ||
         text[keyword.size()] == '=';
}

}  // namespace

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
    const std::string_view line = responseLine();
    lastReply_ = cleanLastReply();  // readResponse has logged the line
    int code = 0;
    std::size_t i = 0;
    for (; i < line.size() && i < 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
      code = code * 10 + (line[i] - '0');
    }
    respCode_ = code;
    const bool more = i < line.size() && line[i] == '-';
    if (ehlo && i < line.size()) {
      const std::string_view keyword = line.substr(i + 1);
      if (IsKeyword(keyword, "DSN")) {
        supportsDSN_ = true;
      } else if (IsKeyword(keyword, "SIZE")) {
        supportsSIZE_ = true;
      } else if (IsKeyword(keyword, "STARTTLS")) {
        supportsSTARTTLS_ = true;
      }
    }
    if (!more) {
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

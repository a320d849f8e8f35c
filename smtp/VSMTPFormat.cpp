#include "smtp/VSMTPFormat.h"

#include "queue/VRFC822.h"

std::string FormSMTPReply(int code, bool continued, std::optional<std::string_view> parameter,
                          std::string_view message, std::optional<std::string_view> comment) {
  std::string reply;
  const int digits = code < 0 ? 0 : code % 1000;
  reply += static_cast<char>('0' + digits / 100);
  reply += static_cast<char>('0' + digits / 10 % 10);
  reply += static_cast<char>('0' + digits % 10);
  reply += continued ? '-' : ' ';
  if (parameter) {
    reply += *parameter;
    reply += ' ';
  }
  reply += message;
  if (comment) {
    reply += ' ';
    reply += *comment;
  }
  // Cut so that the line end always survives: a reply without it would merge with the next.
  if (reply.size() > kSMTPReplyMax - 2) {
    reply.resize(kSMTPReplyMax - 2);
  }
  reply += "\r\n";
  return reply;
}

std::string ReceivedProtocol(const VReceivedInfo& info) {
  // A login needs the extensions, whatever greeting came first.
  if (!info.extendedService && !info.authenticated) {
    return "SMTP";
  }
  std::string protocol = "ESMTP";
  if (info.tls) {
    protocol += 'S';
  }
  if (info.authenticated) {
    protocol += 'A';
  }
  return protocol;
}

std::string FormReceivedHeader(const VReceivedInfo& info) {
  std::string header = "\r\nReceived: from ";
  header += info.remoteHostName;
  if (!info.fromHostComment.empty()) {
    header += " (";
    header += info.fromHostComment;
    header += ')';
  }
  header += "\r\n  by ";
  header += info.mailHostName;
  header += " (Zelmora SMTP ";
  header += info.serverVersion;
  header += ")\r\n  with ";
  header += ReceivedProtocol(info);
  header += " id ";
  header += std::to_string(info.fileID);
  if (info.onlyRecipient) {
    header += " for ";
    header += *info.onlyRecipient;
  }
  header += "; ";
  PutRFCDateInBuffer(info.gmtSeconds, info.localTimeDelta, header);
  header += "\r\n";
  // What does not fit is dropped, but the header keeps its line end: without it the first
  // line of the message would continue the trace header.
  if (header.size() > kReceivedHeaderMax) {
    header.resize(kReceivedHeaderMax - 2);
    header += "\r\n";
  }
  return header;
}

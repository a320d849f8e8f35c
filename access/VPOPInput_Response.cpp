#include "access/VPOPInput.h"

#include <string>

bool VPOPInput::sendData(std::string_view data) {
  if (!writeData(data, kWriteTimeOut)) {
    switchStatus(kConnectionLost);
    return false;
  }
  return true;
}

bool VPOPInput::sendResponse(bool positive, std::optional<std::string_view> message,
                             std::optional<std::string_view> message2) {
  std::string line = positive ? "+OK" : "-ERR";
  for (const std::optional<std::string_view>& text : {message, message2}) {
    if (text) {
      line += ' ';
      line += *text;
    }
  }
  line += "\r\n";
  return sendData(line);
}

bool VPOPInput::sendPositiveResponseWithNumber(std::uint64_t number, std::uint64_t number2) {
  return sendResponse(true, std::to_string(number), std::to_string(number2));
}

bool VPOPInput::sendPositiveResponseWithNumber(std::uint64_t number, std::string_view text) {
  return sendResponse(true, std::to_string(number), text);
}

// A whole POP3 session fed a fuzzed client script over a connected socket pair: the account
// "alice" (password "open sesame") exists with a few messages in her INBOX, so scripts that
// log in reach the transaction commands. Every session must end once the client has sent
// its script and closed its side, and every reply must be a complete CR LF line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "access/VPOPInput.h"
#include "fuzz/VFuzzCheck.h"
#include "fuzz/VFuzzSession.h"

namespace {

std::string MessageText(std::size_t index) {
  return "Subject: m" + std::to_string(index) +
         "\r\n\r\nline one\r\n.starts with a dot\r\n\r\nlast\r\n";
}

VFuzzSession& World() {
  static VFuzzSession* world = new VFuzzSession(  // lives until exit: threads use it
      "POP", [] { return std::make_unique<VPOPInput>(std::chrono::milliseconds(0)); }, MessageText);
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string replies = World().run(FuzzText(data, size));
  FuzzCheck(replies.starts_with("+OK "), "no greeting", replies);
  FuzzCheck(replies.ends_with("\r\n"), "the last reply is cut", replies);
  for (std::size_t pos = replies.find('\n'); pos != std::string::npos;
       pos = replies.find('\n', pos + 1)) {
    FuzzCheck(pos > 0 && replies[pos - 1] == '\r', "a reply line without CR LF", replies);
  }
  return 0;
}

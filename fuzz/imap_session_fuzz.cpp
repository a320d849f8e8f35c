// A whole IMAP session fed a fuzzed client script over a connected socket pair: the account
// "alice" (password "open sesame") exists with a few messages in her INBOX (one of them
// multipart), so scripts that log in reach the selected state, FETCH, SEARCH, STORE, COPY
// and the rest. Every session must end once the client has sent its script and closed its
// side; the output must start with the greeting and be whole responses: lines ending in
// CR LF, each literal announced at a line end followed by exactly its bytes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "access/VIMAPInput.h"
#include "fuzz/VFuzzCheck.h"
#include "fuzz/VFuzzSession.h"
#include "smtp/VSMTPInput.h"

// A literal's limit after login is the SMTP module's message size limit. The SMTP module is
// not part of this target, so its setting lives here, at its default.
std::atomic<std::int32_t> VSMTPInput::inputSizeLimit_{kDefaultInputSizeLimit};

namespace {

std::string MessageText(std::size_t index) {
  return "From: Ann <ann@example.com>\r\nSubject: m" + std::to_string(index) +
         "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nline one\r\n--b\r\n"
         "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner\r\n--b--\r\n";
}

VFuzzSession& World() {
  static VFuzzSession* world = new VFuzzSession(  // lives until exit: threads use it
      "IMAP", [] { return std::make_unique<VIMAPInput>(std::chrono::milliseconds(0)); },
      MessageText);
  return *world;
}

// Lines end in CR LF; a line that ends with "{n}" CR LF is followed by n bytes of data.
void CheckFraming(std::string_view replies) {
  std::size_t pos = 0;
  while (pos < replies.size()) {
    const std::size_t lf = replies.find('\n', pos);
    FuzzCheck(lf != std::string_view::npos, "the last response is cut", replies);
    FuzzCheck(lf > pos && replies[lf - 1] == '\r', "a response line without CR LF", replies);
    const std::string_view line = replies.substr(pos, lf - 1 - pos);
    pos = lf + 1;
    if (!line.ends_with("}")) {
      continue;
    }
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) {
      continue;
    }
    const std::string_view count = line.substr(open + 1, line.size() - open - 2);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;  // a text that happens to end in a brace
    }
    const std::size_t length = std::stoull(std::string(count));
    FuzzCheck(replies.size() - pos >= length, "a literal is cut", replies);
    pos += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string replies = World().run(FuzzText(data, size));
  FuzzCheck(replies.starts_with("* OK "), "no greeting", replies);
  CheckFraming(replies);
  return 0;
}

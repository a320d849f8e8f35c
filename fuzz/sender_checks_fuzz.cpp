// A stranger's message decides what the sender checks read: any text as a message (header
// block, then body) gives a results field that fits the room set aside for it, no field that
// claims this server's name survives in the stored header block, and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "mailauth/VAuthenticationResults.h"
#include "mailauth/VSenderAuthentication.h"

namespace {

constexpr std::string_view kServer = "mx.example.net";

VResult<std::vector<std::string>> Answer(std::string_view name) {
  if (name == "_dmarc.example.org") {
    return std::vector<std::string>{"v=DMARC1; p=reject"};
  }
  return VStatus::Error("host name is unknown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t end = text.find("\r\n\r\n");
  const std::size_t split = end == std::string_view::npos ? text.size() : end + 4;
  VSenderAuthentication checks(
      std::string(kServer),
      {[](VSPFCheck::QueryType, const std::string& name) { return Answer(name); }, &Answer,
       [] { return 0; }, [] { return std::int64_t{1797210365}; }},
      size % 2 == 0);
  checks.checkSender("192.0.2.1", "mta.example.org", "a@example.org");
  const std::string stored = checks.takeHeaderBlock(text.substr(0, split));
  const std::size_t room = checks.headerRoom();
  checks.addBody(text.substr(split));
  checks.finish();
  std::string field = checks.headerText();
  FuzzCheck(field.size() <= room, "the results field outgrew its room", text);
  FuzzCheck(PadHeaderField(field, room), "the results field could not be padded", text);
  FuzzCheck(field.size() == room, "padding missed the room", text);
  int again = 0;
  (void)WithoutForgedResults(stored, kServer, again);
  FuzzCheck(again == 0, "a forged results field survived", text);
  FuzzCheck(stored.size() <= split, "removing fields made the block longer", text);
  return 0;
}

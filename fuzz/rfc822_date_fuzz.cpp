// Date readers (RFC 822, mailbox separator and IMAP forms): any bytes give 0 or a time in
// 1970..2069, and the text the matching writer makes of that time reads back as it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/VFuzzCheck.h"
#include "mailbox/VUnixMailboxFormat.h"
#include "queue/VRFC822.h"

namespace {

constexpr std::uint32_t kFirstSecondOf2070 = 3155760000U;
constexpr std::uint32_t kDay = 86400;
constexpr std::uint32_t kLargestZone = 100 * 3600;  // "-9959"

using Reader = std::uint32_t (*)(std::string_view);

void CheckRoundTrip(std::uint32_t seconds, const std::string& written, Reader reader) {
  FuzzCheck(reader(written) == seconds, "written date reads back differently", written);
}

// `wholeRange`: the reader takes any 32-bit time (the mailbox reader), not only 1970..2069.
void CheckReader(std::string_view text, Reader reader, std::int32_t shift,
                 bool wholeRange = false) {
  const std::uint32_t seconds = reader(text);
  if (seconds == 0) {
    return;
  }
  if (wholeRange) {
    CheckRoundTrip(seconds, FormatUUCPDate(seconds), ReadUUCPDate);
    if (seconds >= kFirstSecondOf2070) {
      return;
    }
  }
  // The years are checked on the local time: a zone may carry a late 2069 into 2070 GMT.
  FuzzCheck(seconds < kFirstSecondOf2070 + kLargestZone, "date after 2069 accepted", text);
  if (seconds >= kFirstSecondOf2070) {
    return;
  }

  std::string rfc;
  PutRFCDateInBuffer(seconds, 0, rfc);
  CheckRoundTrip(seconds, rfc, ReadRFCDateFromBuffer);
  std::string uucp;
  PutUUCPDateInBuffer(seconds, uucp);
  CheckRoundTrip(seconds, uucp, ReadUUCPDateFromBuffer);
  CheckRoundTrip(seconds, FormatUUCPDate(seconds), ReadUUCPDate);
  std::string imap;
  PutIMAPDateInBuffer(seconds, 0, imap);
  FuzzCheck(imap.size() > 2 && imap.front() == '"' && imap.back() == '"', "IMAP date unquoted",
            imap);
  CheckRoundTrip(seconds, imap.substr(1, imap.size() - 2), ReadIMAPDateFromBuffer);

  // With a zone the local time written differs, but the time read is the same, as long as
  // the local time stays inside the years the readers accept.
  if (seconds > kDay && seconds < kFirstSecondOf2070 - kDay) {
    std::string zoned;
    PutRFCDateInBuffer(seconds, shift, zoned);
    CheckRoundTrip(seconds, zoned, ReadRFCDateFromBuffer);
    std::string zonedImap;
    PutIMAPDateInBuffer(seconds, shift, zonedImap);
    CheckRoundTrip(seconds, zonedImap.substr(1, zonedImap.size() - 2), ReadIMAPDateFromBuffer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = FuzzText(data, size);
  // A zone between -14:00 and +14:00 in whole minutes.
  const auto minutes = static_cast<std::int32_t>(TakeFuzzByte(text)) * 7 - 840;
  const std::int32_t shift = minutes * 60;
  CheckReader(text, ReadRFCDateFromBuffer, shift);
  CheckReader(text, ReadUUCPDateFromBuffer, shift);
  CheckReader(text, ReadIMAPDateFromBuffer, shift);
  CheckReader(text, ReadUUCPDate, shift, true);
  return 0;
}

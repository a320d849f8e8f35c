// Whole DNS messages as the dynamic updates read them: the answers of the primary name server
// and the SOA answers that find a zone come from the network. Any bytes are read without
// stepping outside them, every record read lies inside the message, and no answer made up by
// the fuzzer passes the signature check of a key it does not know. The update writer's
// messages read back with the names and data they were made of. The same bytes, as a
// validating resolver's answer about TLSA records, are judged without stepping outside them,
// and each record's data parses or is refused; read as the mail host's own TLSA records (before
// a certificate change), they keep their bounds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/VDNSMessageReader.h"
#include "dns/VDNSPacket.h"
#include "dns/VDNSSECAnswer.h"
#include "dns/VDNSTLSA.h"
#include "dns/VDNSUpdateMessage.h"
#include "dns/VTSIG.h"
#include "fuzz/VFuzzCheck.h"

namespace {

void CheckRecords(const std::vector<VDNSMessageRecord>& records, std::size_t size) {
  for (const VDNSMessageRecord& record : records) {
    FuzzCheck(record.start < record.dataOffset && record.dataOffset <= size &&
                  record.dataLength <= size - record.dataOffset,
              "a record outside the message");
  }
}

// The input as a name in example.test and the data of a TXT record: the message the writer
// makes of them reads back as the same change.
void CheckRoundTrip(std::string_view input) {
  const std::string name = std::string(input.substr(0, input.find('\n'))) + ".example.test";
  if (!IsQueryableHostName(name)) {
    return;
  }
  const VDNSUpdateChange change{VDNSUpdateChange::Kind::kAdd, name, 16, 60, TXTRecordData(input)};
  VResult<std::vector<std::uint8_t>> message =
      EncodeDNSUpdate(7, "example.test", std::span<const VDNSUpdateChange>(&change, 1));
  if (!message.ok()) {
    FuzzCheck(message.status().text() == "DNS update too large" ||
                  message.status().text() == "record data too long",
              "a sendable change refused", message.status().text());
    return;
  }
  VResult<VDNSMessage> read = ReadDNSMessage(message.value());
  FuzzCheck(read.ok(), "an update that does not read back");
  const VDNSMessage& update = read.value();
  FuzzCheck(update.opcode() == kDNSOpcodeUpdate && update.questions.size() == 1 &&
                update.questions[0].name == "example.test" && update.authority.size() == 1,
            "an update of another shape");
  const VDNSMessageRecord& record = update.authority[0];
  const std::string data(reinterpret_cast<const char*>(message.value().data() + record.dataOffset),
                         record.dataLength);
  FuzzCheck(SameDNSName(record.owner, name) && record.type == 16 && record.ttl == 60 &&
                data == change.data,
            "an update that reads back as another change", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  VResult<VDNSMessage> read = ReadDNSMessage(message);
  if (read.ok()) {
    CheckRecords(read.value().answers, size);
    CheckRecords(read.value().authority, size);
    CheckRecords(read.value().additional, size);
    [[maybe_unused]] const bool apex = HasSOARecordOf(read.value(), "example.test");
  }
  if (VResult<VPublishedTLSA> tlsa = ParseDNSTLSAResponse(message); tlsa.ok()) {
    FuzzCheck(tlsa.value().records.size() <= kTLSARecordsMax, "too many TLSA records kept");
    for (const VTLSARecord& record : tlsa.value().records) {
      FuzzCheck(record.data.size() <= kTLSADataMax && record.data.size() + 3 <= size,
                "TLSA data larger than its record");
      FuzzCheck(TLSARecordText(record).size() >= 2 * record.data.size(), "TLSA text cut");
    }
  }
  const VTSIGKey key{"zelmora-key", VTSIGAlgorithm::kHMACSHA256, "a secret the fuzzer never sees"};
  const VTSIGVerdict verdict = VerifyDNSResponse(message, key, std::string(32, 'm'), 1700000000);
  FuzzCheck(!verdict.status.ok(), "a made-up answer passed the signature check");
  const VDNSSECAnswer judged = JudgeDNSSECAnswer(message, "_25._tcp.mx.example.test", kDNSTypeTLSA);
  for (const std::vector<std::uint8_t>& record : judged.records) {
    if (const std::optional<VTLSARecord> tlsa = ParseTLSARecord(record)) {
      FuzzCheck(tlsa->data.size() + 3 == record.size(), "a TLSA record of another length");
    }
  }
  CheckRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

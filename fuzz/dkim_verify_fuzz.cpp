// The DKIM verifier: strangers write the header blocks, the DKIM-Signature fields and the key
// records it reads. Whatever they write, it reports exactly one result per signature it looks
// at (at most five), each with a reason; it asks for at most one key per signature; and the
// results do not depend on the pieces the body arrives in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "mailauth/VDKIMCanon.h"
#include "mailauth/VDKIMVerifier.h"

namespace {

constexpr std::int64_t kNow = 1797300000;  // after the seeds were signed

std::size_t SignatureFields(std::string_view header) {
  std::size_t count = 0;
  for (const VHeaderField& field : SplitHeaderFields(header)) {
    std::string name(field.name);
    for (char& c : name) {
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    count += name == "dkim-signature" ? 1 : 0;
  }
  return count;
}

struct Run {
  std::vector<VDKIMSignatureResult> results;
  std::size_t questions = 0;
};

// The key answer is chosen by `mode`: the record given, no such name, a time-out, or a name
// without records.
Run Verify(std::string_view header, std::string_view body, std::size_t piece, std::uint8_t mode,
           std::string_view record) {
  VDKIMVerifier verifier(kNow);
  verifier.setHeader(header);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    verifier.addBody(body.substr(at, piece));
  }
  Run run;
  run.results = verifier.finish([&](std::string_view) -> VResult<std::vector<std::string>> {
    ++run.questions;
    switch (mode % 4) {
      case 0:
        return std::vector<std::string>{std::string(record)};
      case 1:
        return VStatus::Error(VDKIMVerifier::tUnknownHost);
      case 2:
        return VStatus::Error("DNS query timed out");
      default:
        return std::vector<std::string>{};
    }
  });
  return run;
}

}  // namespace

// The input: a byte choosing the key answer, a byte choosing the size of the body's pieces,
// the key record up to a NUL, then the message (header block, empty line, body).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  const std::size_t piece = data[1] % 13 + 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t nul = rest.find('\0');
  const std::string_view record = rest.substr(0, nul);
  const std::string_view message =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  const std::size_t blockEnd = message.find("\r\n\r\n");
  const std::string_view header =
      blockEnd == std::string_view::npos ? message : message.substr(0, blockEnd + 4);
  const std::string_view body =
      blockEnd == std::string_view::npos ? std::string_view() : message.substr(blockEnd + 4);

  const Run whole = Verify(header, body, body.size() + 1, mode, record);
  const std::size_t expected = std::min(SignatureFields(header), VDKIMVerifier::kMaxSignatures);
  FuzzCheck(whole.results.size() == expected, "a result count other than the signatures", header);
  FuzzCheck(whole.questions <= expected, "more key lookups than signatures", header);
  for (const VDKIMSignatureResult& result : whole.results) {
    FuzzCheck(!result.reason.empty(), "a result without a reason", header);
    FuzzCheck(result.headerB.size() <= 8, "a header.b longer than 8", result.headerB);
    FuzzCheck(result.result != VDKIMResult::kNeutral, "a neutral result", result.reason);
  }
  const Run pieces = Verify(header, body, piece, mode, record);
  for (std::size_t i = 0; i < whole.results.size(); ++i) {
    FuzzCheck(pieces.results.at(i).result == whole.results[i].result &&
                  pieces.results[i].reason == whole.results[i].reason,
              "a result that depends on the body's pieces", whole.results[i].reason);
  }
  return 0;
}

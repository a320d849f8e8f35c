// DKIM verification cost: how fast the verifier hashes a large body given in 64 KB pieces (as
// the SMTP input or a queue file read hands it over) with 1, 2 and 5 signatures, and how much
// the process grows meanwhile: the body is never held, so the growth should stay near zero
// whatever the body's size. Then a stranger's worst header: 30,000 fields under five
// signatures whose "h=" lists name as many absent fields as allowed. Prints figures; asserts
// nothing.
//
// usage: dkim_verify_bench [BODY_MB]   (default 64)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mailauth/VDKIMCanon.h"
#include "mailauth/VDKIMSigner.h"
#include "mailauth/VDKIMVerifier.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPiece = 65536;
constexpr std::int64_t kNow = 1797200000;

long PeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A piece of body text: lines of words with some blanks relaxed canonicalization folds.
std::string BodyPiece() {
  std::string piece;
  while (piece.size() < kPiece) {
    piece += "Some  text of a long message,\t with blanks to fold \r\n";
  }
  piece.resize(kPiece - 2);
  piece += "\r\n";
  return piece;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 64;
  const std::size_t pieces = static_cast<std::size_t>(megabytes) * 1024 * 1024 / kPiece;
  const std::string piece = BodyPiece();
  const std::string header = "From: a@example.org\r\nTo: b@example.net\r\nSubject: big\r\n\r\n";

  std::vector<VDKIMSigningKey> keys;
  std::vector<std::string> records;
  for (int k = 0; k < 5; ++k) {
    const auto algorithm = k % 2 == 0 ? VDKIMAlgorithm::kRSA : VDKIMAlgorithm::kEd25519;
    keys.push_back({"example.org", "s" + std::to_string(k), VDKIMKey::Generate(algorithm).value()});
    records.push_back(keys.back().key->publicRecord().value());
  }
  VDKIMSigner signer(keys, header, kNow);
  for (std::size_t i = 0; i < pieces; ++i) {
    signer.addBody(piece);
  }
  const std::string allFields = signer.finish().value();
  const std::vector<VHeaderField> fields = SplitHeaderFields(allFields);

  std::printf("body %ld MB in %zu pieces of %zu bytes\n", megabytes, pieces, kPiece);
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    std::string block;
    for (std::size_t k = 0; k < count; ++k) {
      block += fields[k].text;
    }
    block += header;
    const long before = PeakKilobytes();
    const Clock::time_point start = Clock::now();
    VDKIMVerifier verifier(kNow);
    verifier.setHeader(block);
    for (std::size_t i = 0; i < pieces; ++i) {
      verifier.addBody(piece);
    }
    const std::vector<VDKIMSignatureResult> results =
        verifier.finish([&](std::string_view name) -> VResult<std::vector<std::string>> {
          const std::size_t k = static_cast<std::size_t>(name[1] - '0');
          return std::vector<std::string>{records.at(k)};
        });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t passed = 0;
    for (const VDKIMSignatureResult& result : results) {
      passed += result.result == VDKIMResult::kPass ? 1 : 0;
    }
    std::printf("%zu signature(s): %zu pass, %zu body hash(es), %.0f MB/s, peak grew %ld KB\n",
                count, passed, verifier.bodyHashCount(), static_cast<double>(megabytes) / seconds,
                PeakKilobytes() - before);
  }
  std::string hostile;
  for (std::size_t k = 0; k < VDKIMVerifier::kMaxSignatures; ++k) {
    hostile += "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=s0; bh=AAAA; b=AAAA; h=from";
    for (std::size_t n = 1; n < kDKIMHeaderNamesMax; ++n) {
      hostile += ":x-absent-" + std::to_string(k) + "-" + std::to_string(n);
    }
    hostile += "\r\n";
  }
  for (int i = 0; i < 30000; ++i) {
    hostile += "X-F" + std::to_string(i) + ": v\r\n";
  }
  hostile += header;
  const Clock::time_point start = Clock::now();
  VDKIMVerifier verifier(kNow);
  verifier.setHeader(hostile);
  verifier.addBody(piece);
  verifier.finish([&](std::string_view) -> VResult<std::vector<std::string>> {
    return std::vector<std::string>{records.at(0)};
  });
  std::printf("header of %zu KB, 30000 fields, 5 signatures of %zu names: %.1f ms, %zu steps\n",
              hostile.size() / 1024, kDKIMHeaderNamesMax,
              std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
              verifier.headerWork());
  return 0;
}

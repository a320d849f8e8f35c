#pragma once
// VDKIMVerifier: checks the DKIM signatures of one incoming message (RFC 6376, RFC 8463) while
// it streams by. It is given the header block once that is complete, then the body in pieces
// of any size (as the SMTP input receives it, or as the queue file is read), and finally asks
// for the keys through an injected TXT lookup. The body is never kept: each distinct pair of
// body canonicalization and "l=" length gets one running SHA-256, shared by every signature
// that names that pair.
//
// Result words are those of RFC 8601 2.7.1; the RFC 6376 failures map to them so:
//   permerror  the field does not parse or is longer than kMaxSignatureField, a required tag
//              is missing, v/a/c/q name something unsupported, "i=" is outside "d=", "h="
//              leaves out From (RFC 6376 5.4) or names more than kDKIMHeaderNamesMax fields,
//              "t=" is in the future (beyond kClockSkew) or after "x=", the key record is
//              missing (no such name, or no TXT record) or malformed, its "k=" does not fit
//              "a=", its "h=" or "s=" exclude this use, or its "t=s" flag is broken by "i=";
//   temperror  the key lookup failed for a while (time-out, SERVFAIL), or the message's time
//              budget (kTimeBudgetMilliseconds, counted from finish()) ran out before this
//              signature's turn;
//   fail       the body hash or the signature does not verify, the body is shorter than "l=",
//              a once-only field of RFC 5322 3.6 (From, Subject, Reply-To...) that "h=" names
//              occurs in the message more often than "h=" names it (one was added after
//              signing, and a reader may see the added one), or the key is revoked (empty
//              "p="): the signing domain has withdrawn it, which says as much about the
//              signature as a wrong one;
//   policy     a signature that verified but that this server does not accept: an RSA key
//              under kMinRSABits bits, an "x=" expiry more than kClockSkew in the past, or a
//              body longer than "l=" (the text after it is nobody's: RFC 6376 8.2);
//   pass       verified.
// "neutral" is a word of the scale for other callers; this engine gives none of it.
//
// The work of one message is bounded: the first kMaxSignatures fields are read, each at most
// kMaxSignatureField long with at most kDKIMHeaderNamesMax names in "h="; the header block is
// indexed by name once for all of them; the time budget is checked between signatures.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

struct VHeaderField;

enum class VDKIMResult { kPass, kFail, kNeutral, kPolicy, kTempError, kPermError };

// "pass", "fail", "neutral", "policy", "temperror" or "permerror".
std::string_view DKIMResultWord(VDKIMResult result);

// The outcome of one DKIM-Signature field, with the values "Authentication-Results:" shows
// (empty where the field does not give them).
struct VDKIMSignatureResult {
  VDKIMResult result = VDKIMResult::kPermError;
  std::string reason;     // a few words for the header's comment
  std::string domain;     // "d="
  std::string identity;   // "i=", or "@" and "d=" when absent
  std::string selector;   // "s="
  std::string algorithm;  // "a="
  std::string headerB;    // the first 8 characters of "b=" (RFC 6008)
};

// A TXT lookup of the resolver's shape: the texts of the records at a name (an empty list when
// the name exists without one); the error "host name is unknown" when the name does not exist;
// any other error is a temporary failure.
using VDKIMTXTLookup = std::function<VResult<std::vector<std::string>>(std::string_view name)>;

class VDKIMVerifier {
 public:
  static constexpr std::size_t kMaxSignatures = 5;  // fields after these are not looked at
  static constexpr std::int64_t kClockSkew = 300;   // seconds allowed either way for t=, x=
  static constexpr std::size_t kMinRSABits = 1024;
  static constexpr std::size_t kMaxSignatureField = 16384;  // bytes of one DKIM-Signature field
  static constexpr std::int64_t kTimeBudgetMilliseconds = 20000;
  static constexpr const char* tUnknownHost = "host name is unknown";

  // Milliseconds on a clock that never goes back, for the time budget.
  using Clock = std::function<std::int64_t()>;

  // `now`: the time (seconds since 1970) "t=" and "x=" are compared with. `clock`: the time
  // budget's clock (a steady clock when empty).
  explicit VDKIMVerifier(std::int64_t now, Clock clock = {});
  ~VDKIMVerifier();
  VDKIMVerifier(const VDKIMVerifier&) = delete;
  VDKIMVerifier& operator=(const VDKIMVerifier&) = delete;

  // The whole header block (its empty line may be included). Given once, before the body.
  void setHeader(std::string_view headerBlock);
  // The number of signatures that will be reported (at most kMaxSignatures).
  std::size_t signatureCount() const { return signatures_.size(); }
  // The signatures as read from the header block, in header order: their values (domain,
  // selector...) are final already; their results are not until finish().
  std::vector<VDKIMSignatureResult> pendingResults() const;
  // The running body hashes: one per distinct body canonicalization and "l=".
  std::size_t bodyHashCount() const;
  // The work of picking the signed header fields: fields looked at and names looked up.
  std::size_t headerWork() const { return headerWork_; }
  // The next piece of the body, as stored (line ends CR LF, LF or CR).
  void addBody(std::string_view bytes);
  // Ends the body, looks up the keys and gives one result per signature, in header order.
  std::vector<VDKIMSignatureResult> finish(const VDKIMTXTLookup& lookup);

  struct Signature;
  struct BodyHash;
  struct BodyStream;

 private:
  BodyHash* bodyHashFor(const Signature& signature);
  void hashHeader(const std::vector<VHeaderField>& fields);
  void verify(Signature& signature, const VResult<std::vector<std::string>>& keyAnswer) const;

  std::int64_t now_;
  Clock clock_;
  std::size_t headerWork_ = 0;
  std::string headerBlock_;
  std::vector<std::unique_ptr<Signature>> signatures_;
  std::vector<std::unique_ptr<BodyStream>> bodyStreams_;  // one per body canonicalization
  bool finished_ = false;
};

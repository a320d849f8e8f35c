#pragma once
// VDomainSigner: the queue's message signer (queue/VMessageSigner.h) over the domains' DKIM
// keys. A message is signed when its one From: address is in one of the server's domains and
// that domain has "DKIMSign" on and active selectors with keys; every active selector signs.
// Keys are read from their files once and again only when a file changes.
//
// Threads: any session thread and the dequeuer; the key cache is guarded by a leaf mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mailauth/VDKIMKey.h"
#include "queue/VMessageSigner.h"

class VDomain;

class VDomainSigner : public VMessageSigner {
 public:
  using Clock = std::int64_t (*)();  // GMT seconds for "t="; tests pass their own
  explicit VDomainSigner(Clock clock = nullptr) : clock_(clock) {}

  std::unique_ptr<VMessageSignature> startSignature(std::string_view headerBlock) override;

  // The domain of the one address of the block's one From: field, lower case; empty when
  // there is none, several, or one without a domain.
  static std::string FromDomain(std::string_view headerBlock);

 private:
  // The key of a selector of `domain`, or nullptr (logged) when it cannot be read.
  std::shared_ptr<const VDKIMKey> keyFor(const VDomain& domain, const std::string& selector);

  struct CachedKey {
    std::int64_t modified = 0;  // nanoseconds of the file's modification time
    std::shared_ptr<const VDKIMKey> key;
  };
  Clock clock_;
  std::mutex cacheMutex_;                   // leaf
  std::map<std::string, CachedKey> cache_;  // by file path; guarded by cacheMutex_
};

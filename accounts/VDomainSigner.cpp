/*
 * Picks the signing domain from a message's header block, which must hold a single From: field
 * with a single mailbox, and looks that domain up among the server's domains. It then gathers one
 * key for each DKIM selector the domain lists, through a cache keyed by key-file path and
 * modification time. The queue receives a signature object that forwards each call to a DKIM
 * signer built from those keys, a copy of the header block and the current GMT time. Any failed
 * step returns nullptr, and the message goes unsigned.
 */
#include "accounts/VDomainSigner.h"

#include <sys/stat.h>

#include <vector>

#include "accounts/VDomain.h"
#include "core/VFiles.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
#include "mailauth/VDKIMSigner.h"
#include "queue/VRFC822.h"

namespace {

// The queue's view of a DKIM signer.
class VDKIMMessageSignature : public VMessageSignature {
 public:
  // The header block is copied into the signer, so the caller's buffer need not outlive this
  // object.
  VDKIMMessageSignature(std::vector<VDKIMSigningKey> keys, std::string_view headerBlock,
                        std::int64_t now)
      : signer_(std::move(keys), std::string(headerBlock), now) {}
  const std::string& placeholder() const override { return signer_.placeholder(); }
  void addBody(std::string_view bytes) override { signer_.addBody(bytes); }
  VResult<std::string> finish() override { return signer_.finish(); }

 private:
  VDKIMSigner signer_;
};

}  // namespace

std::string VDomainSigner::FromDomain(std::string_view headerBlock) {
  // Read as DMARC and mail readers read it: the domain signed is the one they judge and show.
  const VHeaderAddresses from = ReadHeaderAddresses(headerBlock, tRFCFrom);
  const std::vector<VListedAddress>& entries = from.list.entries;
  // With several addresses, whose domain would sign is not clear, so none does.
  if (from.fields != 1 || !from.list.complete || entries.size() != 1 ||
      entries[0].kind != VListedAddress::Kind::kMailbox) {
    return {};
  }
  return LowerCased(entries[0].domain);
}

std::unique_ptr<VMessageSignature> VDomainSigner::startSignature(std::string_view headerBlock) {
  const std::string fromDomain = FromDomain(headerBlock);
  if (fromDomain.empty()) {
    return nullptr;
  }
  const std::shared_ptr<VDomain> domain = VDomain::FindDomain(fromDomain);
  if (domain == nullptr) {
    return nullptr;  // a stranger's domain
  }
  const std::shared_ptr<const VDomain::Options> options = domain->options();
  if (!options->dkimSign || options->dkimSelectors.empty()) {
    return nullptr;
  }
  std::vector<VDKIMSigningKey> keys;
  for (const std::string& selector : options->dkimSelectors) {
    // A selector whose key cannot be read has already been logged by keyFor and is skipped, so the
    // remaining selectors still sign.
    if (std::shared_ptr<const VDKIMKey> key = keyFor(*domain, selector)) {
      keys.push_back({fromDomain, selector, std::move(key)});
    }
  }
  if (keys.empty()) {
    return nullptr;
  }
  // A clock given to the constructor replaces the system's GMT time.
  const std::int64_t now = clock_ != nullptr ? clock_() : GetGMTTime();
  return std::make_unique<VDKIMMessageSignature>(std::move(keys), headerBlock, now);
}

std::shared_ptr<const VDKIMKey> VDomainSigner::keyFor(const VDomain& domain,
                                                      const std::string& selector) {
  const std::string path = domain.dkimKeyPath(selector);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    domain.log(kLogFailures, "DKIM selector %s has no key file", selector);
    return nullptr;
  }
  // For example, tv_sec 100 with tv_nsec 5 gives 100000000005, so a rewrite within the same second
  // still misses the cache when the nanoseconds differ.
  const std::int64_t modified =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  {
    // The lock covers only the lookup. The file is read and parsed outside it, so two threads that
    // miss together both read the file and the later store replaces the earlier one.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const auto found = cache_.find(path);
    if (found != cache_.end() && found->second.modified == modified) {
      return found->second.key;
    }
  }
  const std::optional<std::string> pem = ReadWholeFile(path);
  VResult<std::shared_ptr<const VDKIMKey>> key =
      pem ? VDKIMKey::FromPrivatePEM(*pem) : VStatus::Error("unreadable");
  if (!key.ok()) {
    domain.log(kLogFailures, "DKIM key of selector %s cannot be read: %s", selector,
               key.status().text());
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(cacheMutex_);
  // This overwrites the entry of an older modification time for the same path.
  cache_[path] = CachedKey{modified, key.value()};
  return key.value();
}

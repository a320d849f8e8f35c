#pragma once
// VACMEStore: what the ACME client keeps on disk, in one folder (Settings/ACME): the account
// key ("account.key") and the account's URL per directory ("account.json"), so a restart or
// a kill never registers a second account; the order under way per certificate
// ("order-<name>.json", with the key of its request), so a kill between order and
// finalization resumes it; the certificates got ("certificate-<name>.pem" and ".key"); and
// the key made ahead for the next rollover ("next-<name>.json").
// Every file is written atomically with mode 0600. Used by the client's one thread.

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/VStatus.h"
#include "crypto/VKeyPair.h"

struct VACMEStoredOrder {
  std::string url;
  std::vector<std::string> names;
  std::string keyPEM;  // the key the request of this order is made with
};

// The key a certificate moves to at a planned rollover (DANE: its TLSA record is published
// ahead), and since when its record has been seen published.
struct VACMENextKey {
  std::string keyPEM;
  std::optional<std::time_t> seenSince;
};

struct VACMEStoredCertificate {
  std::string chainPEM;
  std::string keyPEM;
};

class VACMEStore {
 public:
  explicit VACMEStore(std::string folder) : folder_(std::move(folder)) {}

  // The account key, made (ECDSA P-256) and saved when there is none.
  VResult<std::shared_ptr<const VKeyPair>> accountKey();
  // The account URL registered at `directoryURL`, if any.
  std::optional<std::string> accountURL(const std::string& directoryURL) const;
  VStatus saveAccountURL(const std::string& directoryURL, const std::string& url);

  std::optional<VACMEStoredOrder> order(const std::string& name) const;
  VStatus saveOrder(const std::string& name, const VACMEStoredOrder& order);
  void removeOrder(const std::string& name);

  std::optional<VACMEStoredCertificate> certificate(const std::string& name) const;
  VStatus saveCertificate(const std::string& name, const VACMEStoredCertificate& certificate);

  // The next key of the certificate `name` ("next-<name>.json").
  std::optional<VACMENextKey> nextKey(const std::string& name) const;
  VStatus saveNextKey(const std::string& name, const VACMENextKey& next);
  void removeNextKey(const std::string& name);

  const std::string& folder() const { return folder_; }
  // Where certificate() and saveCertificate() keep the chain and the key of `name`.
  std::string certificatePath(const std::string& name) const;
  std::string keyPath(const std::string& name) const;

 private:
  std::string path(const std::string& file) const;
  std::string folder_;
};

// The account: registered once per directory with the account key, its URL kept, so that
// neither a restart nor a kill in the middle registers a second one (a newAccount post with a
// key the CA knows answers with the existing account). A CA that has forgotten the account
// (a test CA restarted, an account deactivated elsewhere) gets it registered again.

#include "acme/VACMEClient.h"

#include "acme/VACMEClient_private.h"
#include "core/VLog.h"

VStatus VACMEClient::ensureAccount() {
  if (VStatus loaded = loadDirectory(); !loaded.ok())
    return loaded;
  if (!accountKey_) {
    VResult<std::shared_ptr<const VKeyPair>> key = store_.accountKey();
    if (!key.ok())
      return VStatus::Error("account key: " + key.status().text());
    accountKey_ = key.value();
  }
  if (!accountURL_.empty())
    return VStatus::OK();
  if (std::optional<std::string> stored = store_.accountURL(config_.directoryURL)) {
    accountURL_ = *stored;
    return VStatus::OK();
  }
  return registerAccount();
}

VStatus VACMEClient::registerAccount() {
  nlohmann::json request = {{"termsOfServiceAgreed", true}};
  if (!config_.contact.empty())
    request["contact"] = nlohmann::json::array({"mailto:" + config_.contact});
  VResult<VACMEReply> reply = post(directoryEntry("newAccount"), request.dump(), true);
  if (!reply.ok())
    return VStatus::Error("newAccount: " + reply.status().text());
  if ((reply.value().status != 200 && reply.value().status != 201) ||
      reply.value().location.empty())
    return VStatus::Error("newAccount: " + reply.value().describe());
  accountURL_ = reply.value().location;
  if (VStatus saved = store_.saveAccountURL(config_.directoryURL, accountURL_); !saved.ok())
    return VStatus::Error("account URL not saved: " + saved.text());
  ServerLog(kLogMajor, "ACME: account %s %s", accountURL_,
            reply.value().status == 201 ? "registered" : "found again");
  return VStatus::OK();
}

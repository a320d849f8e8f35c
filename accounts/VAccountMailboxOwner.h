#pragma once
// VAccountMailboxOwner: an account as its open mailboxes see it (VMailboxOwner). Each VAccount
// holds one; it forwards to the account, whose "account service" lock guards what it touches.
// Any thread that holds the account's mailbox may call it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mailbox/VMailboxOwner.h"

class VAccount;

class VAccountMailboxOwner : public VMailboxOwner {
 public:
  explicit VAccountMailboxOwner(VAccount& account) : account_(account) {}

  std::optional<VSettings> getInfoForMailbox(std::string_view mailbox) const override;
  bool updateInfoForMailbox(std::string_view mailbox, const VSettings& info,
                            bool immediately) override;
  std::uint32_t issueUIDValidity() override;
  bool accountEnabled() const override;
  VStatus canAddMessage(std::int64_t size) override;
  VStatus reserveStorage(std::int64_t size) override;
  void sizeModified(std::int64_t change) override;
  int mailboxesLogLevel() const override;
  std::string mailboxLogName(std::string_view mailbox) const override;

 private:
  VAccount& account_;  // not owned; owns this object
};

#pragma once
// Test doubles for the mailbox tests: an account that keeps its info in memory, and a
// queued message held in a text. Header-only; included by the *_test.cpp files only.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "core/VSettings.h"
#include "mailbox/VMailbox.h"
#include "mailbox/VMailboxOwner.h"
#include "mailbox/VQueuedMessageSource.h"

// The text of a mailbox file with the digits of each separator's mod-sequence blanked
// out, for tests that compare files byte for byte but not the mod-sequences given out.
inline std::string MaskModSeqs(const std::string& text) {
  static const std::regex kModSeq(" M[0-9]{16} K");
  return std::regex_replace(text, kModSeq, " M################ K");
}

class VFakeMailboxOwner : public VMailboxOwner {
 public:
  std::optional<VSettings> getInfoForMailbox(std::string_view mailbox) const override {
    const auto it = infos.find(std::string(mailbox));
    if (it == infos.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  bool updateInfoForMailbox(std::string_view mailbox, const VSettings& info,
                            bool immediately) override {
    if (immediately && failImmediateWrites) {
      return false;
    }
    infos[std::string(mailbox)] = info;
    immediateWrites += immediately ? 1 : 0;
    return true;
  }
  std::uint32_t issueUIDValidity() override {
    const std::uint32_t value = NextUIDValidity(lastIssued, now);
    lastIssued = value;
    return value;
  }
  bool accountEnabled() const override { return enabled; }
  VStatus canAddMessage(std::int64_t size) override {
    if (maxAccountSize >= 0 && maxAccountSize <= storageUsed + size) {
      return VStatus::Error("account is full (quota exceeded)");
    }
    return VStatus::OK();
  }
  void sizeModified(std::int64_t change) override { storageUsed += change; }
  int mailboxesLogLevel() const override { return 5; }
  std::string mailboxLogName(std::string_view mailbox) const override {
    return "user/" + std::string(mailbox);
  }

  // The integer under `key` of the mailbox's dictionary, or -1.
  std::int64_t intInfo(const std::string& mailbox, std::string_view key) const {
    const auto it = infos.find(mailbox);
    if (it == infos.end() || it->second.find(key) == nullptr ||
        it->second.find(key)->asString() == nullptr) {
      return -1;
    }
    return std::stoll(*it->second.find(key)->asString());
  }

  std::map<std::string, VSettings> infos;
  std::optional<std::int64_t> lastIssued;
  std::uint32_t now = 1000000000;  // the account's clock, fixed for the tests
  bool enabled = true;
  std::int64_t maxAccountSize = -1;
  std::int64_t storageUsed = 0;
  int immediateWrites = 0;
  bool failImmediateWrites = false;
};

class VTextMessage : public VQueuedMessageSource {
 public:
  VTextMessage(std::string text, std::string returnPath = "<sender@example.com>",
               std::uint32_t createDate = 889106829, std::uint32_t fileID = 17)
      : text_(std::move(text)),
        returnPath_(std::move(returnPath)),
        createDate_(createDate),
        fileID_(fileID) {}

  std::string returnPath() const override { return returnPath_; }
  std::uint32_t createDate() const override { return createDate_; }
  std::uint32_t fileID() const override { return fileID_; }
  std::uint64_t messageSize() const override { return text_.size(); }
  VResult<std::size_t> readText(std::uint64_t offset, char* buffer, std::size_t length) override {
    if (failAt && offset >= *failAt) {
      return VStatus::Error("read error");
    }
    if (offset >= text_.size()) {
      return std::size_t{0};
    }
    // Small reads, so that lines and "From " lines cross read boundaries.
    const std::size_t n = std::min({length, text_.size() - offset, readSize});
    std::memcpy(buffer, text_.data() + offset, n);
    return n;
  }

  std::optional<std::uint64_t> failAt;
  std::size_t readSize = 5;

 private:
  std::string text_;
  std::string returnPath_;
  std::uint32_t createDate_;
  std::uint32_t fileID_;
};

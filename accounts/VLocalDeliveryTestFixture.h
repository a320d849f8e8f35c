#pragma once
// The delivery fixture of the LOCAL module's tests: a temporary base with accounts, the queue
// files, the enqueuer code, the dequeuer and a running module, with a clock the test sets.
// Only tests include it.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VLocal.h"
#include "accounts/VMailboxHandle.h"
#include "core/VServer.h"
#include "mailbox/VMailbox.h"
#include "queue/VEnvelope.h"
#include "queue/VMessage.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"
#include "tests/support/VThrowingLog.h"

inline constexpr std::uint32_t kEpoch = 889106829;
inline std::atomic<std::uint32_t> theNow{kEpoch};
inline std::uint32_t Now() {
  return theNow.load();
}
// Bounds of every wait for the deliverer and the dequeuer: 2000 steps of 10 ms.
inline constexpr int kWaitSteps = 2000;
inline constexpr int kStepMilliseconds = 10;

struct VRecipient {
  std::string address;
  addressOptions flags{false, true, false, false};  // a report on failure
};

class VLocalDeliveryTest : public VAccountsTest {
 protected:
  // The module's deliverer threads, and whether SetUp starts them (a test that wants mail
  // to pile up first starts them itself).
  explicit VLocalDeliveryTest(std::size_t deliverers = VLocal::kDefaultDeliverers,
                              bool startAtOnce = true)
      : deliverers_(deliverers), startAtOnce_(startAtOnce) {}

  void SetUp() override {
    savedDomain_ = ServerDomainName;
    savedSettings_ = SettingsDirectoryName;
    ServerDomainName = "example.com";
    SettingsDirectoryName = base_.file("Settings");
    std::filesystem::create_directories(SettingsDirectoryName);
    theNow = kEpoch;
    VAccountsTest::SetUp();
    ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
    VMessage::init();
    VMessage::startDequeuer(&Now);
    VModule::Init();
    auto local = std::make_unique<VLocal>(&Now, deliverers_);
    if (startAtOnce_) {
      local->start();
    }
    local_ = static_cast<VLocal*>(VModule::Register(std::move(local)));
    Router = std::make_unique<VRouter>();
    VDomain& main = *VDomain::MainDomain();
    ASSERT_TRUE(main.createAccount("user", "macnt").ok());
    ASSERT_TRUE(main.createAccount("other", "macnt").ok());
    ASSERT_TRUE(main.createAccount("plain", "mbox").ok());
  }
  void TearDown() override {
    VModule::Close();
    VMessage::closeDequeuer();
    VMessage::close();
    Router.reset();
    VTempFile::stopCreating();
    VTempFile::close();
    VAccountsTest::TearDown();
    ServerDomainName = savedDomain_;
    SettingsDirectoryName = savedSettings_;
  }

  // Queues a message as the SMTP server leaves it and hands it to the enqueuer code.
  void send(std::uint32_t id, const std::vector<VRecipient>& recipients, const std::string& body,
            bool trusted = false) {
    sendText(id, recipients, "Subject: test " + std::to_string(id) + "\r\n\r\n" + body,
             "<sender@remote.example>", trusted);
  }
  // The same with the whole message text and return path given.
  void sendText(std::uint32_t id, const std::vector<VRecipient>& recipients,
                const std::string& message, std::string_view returnPath, bool trusted = false) {
    std::string text = *FormTextEnvelope('P', 3, returnPath, {}, kEpoch);
    text += trusted ? "O HT\r\n" : "O H\r\n";
    for (const VRecipient& recipient : recipients) {
      text += *FormTextEnvelope('R', 0, recipient.address, recipient.flags, kEpoch);
    }
    text += "\r\n" + message;
    base_.write(path(id), text);
    std::unique_ptr<VTempFile> file = VTempFile::init(id);
    ASSERT_NE(file, nullptr);
    VMessage::newMessage(std::move(file));
  }
  static std::string path(std::uint32_t id) { return "Queue/" + std::to_string(id) + ".msg"; }

  // Waits until the queue file is gone (all its addresses done) and the dequeuer is idle.
  bool waitUntilDone(std::uint32_t id) {
    for (int i = 0; i < kWaitSteps; ++i) {
      if (!base_.exists(path(id)) && VMessage::waitForDequeuerIdle(kStepMilliseconds)) {
        return true;
      }
      DelayThreadInMilliseconds(kStepMilliseconds);
    }
    return false;
  }
  bool waitForLog(std::string_view text) {
    for (int i = 0; i < kWaitSteps; ++i) {
      if (log_.mentions(text)) {
        return true;
      }
      DelayThreadInMilliseconds(kStepMilliseconds);
    }
    return false;
  }
  // The texts of the queue files other than `except` (the reports the dequeuer wrote).
  std::string otherQueueFiles(std::uint32_t except) const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(base_.file("Queue"))) {
      if (entry.path().extension() == ".msg" &&
          entry.path().filename() != std::to_string(except) + ".msg") {
        all += base_.read("Queue/" + entry.path().filename().string());
      }
    }
    return all;
  }
  std::string inbox(std::string_view account) const {
    return base_.read("Accounts/" + std::string(account) + ".macnt/INBOX.mbox");
  }
  void setMain(std::string_view key, std::string_view value) {
    VSettings settings = *VDomain::MainDomain()->options()->settings;
    settings.addString(value, key);
    ASSERT_TRUE(VDomain::MainDomain()->updateOptions(settings).ok());
  }

  VLocal* local_ = nullptr;
  // Passes every line on to log_; a test arms it to make one step of a thread fail. A member,
  // so it outlives the threads, which TearDown stops.
  VThrowingLog faultyLog_{&log_};

 private:
  std::size_t deliverers_;
  bool startAtOnce_;
  std::string savedDomain_;
  std::string savedSettings_;
};

#pragma once
// Test support for the message path: a fixture that starts the queue files, the message layer
// with its dequeuer (on a clock the test sets), two delivery modules and the router in a fresh
// temporary base directory, and stops them in the server's shutdown order. Header-only; used by
// the router, enqueuer, host queue and dequeuer tests.

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VModule.h"
#include "core/VServer.h"
#include "queue/VEnvelope.h"
#include "queue/VHostsQueue.h"
#include "queue/VMessage.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"
#include "tests/support/VTempBase.h"

inline constexpr std::uint32_t kTestEpoch = 889106829;  // 05-03-1998 14:07:09 GMT
inline std::atomic<std::uint32_t> theTestNow{kTestEpoch};
inline std::uint32_t TestClock() {
  return theTestNow.load();
}

// A delivery module for tests. "LOCAL" takes every address without a domain (the account is
// the host; names starting with "unknown" are refused with "unknown account"). "SMTP" takes,
// in the final pass only, domains holding a dot (the domain is the host). Batches either go to
// the module's host queue or, without one, are kept as they came for the test to report.
class VQueueTestModule : public VModule {
 public:
  struct Batch {
    std::shared_ptr<VMessage> message;
    std::string host;
    std::vector<VAddress*> addresses;
  };

  VQueueTestModule(const char* name, bool withQueue) : VModule(name) {
    if (withQueue) {
      queue_ = std::make_unique<VHostsQueue>(this, &TestClock);
    }
  }
  void withHostsQueue(const std::function<void(VHostsQueue&)>& visit) override {
    if (queue_ != nullptr) {
      visit(*queue_);
    }
  }
  void close() override {
    if (queue_ != nullptr) {
      queue_->stop();
      queue_->close();
    }
    VModule::close();
  }
  std::optional<VRouteResult> routeAddress(std::string& domain, std::string& localName,
                                           bool final) override {
    if (name() == std::string_view("LOCAL")) {
      if (!domain.empty() || final) {
        return std::nullopt;
      }
      if (localName.starts_with("unknown")) {
        return VRouteResult::Error("unknown account");
      }
      domain = localName;  // the account is the host
      return VRouteResult::Accepted();
    }
    if (!final || domain.find('.') == std::string::npos) {
      return std::nullopt;
    }
    localName += "@" + domain;
    return VRouteResult::Accepted();
  }
  void enqueue(const std::shared_ptr<VMessage>& message, std::string_view host, VAddress* head,
               VAddress* tail) override {
    if (queue_ != nullptr) {
      queue_->enqueueMessageToHost(host, MakeMessageBatch(message, head, tail));
      return;
    }
    VBatchAddressList chain;
    chain.adopt(head, tail);
    Batch batch{message, std::string(host), {}};
    while (VAddress* address = chain.head()) {
      chain.remove(address);
      batch.addresses.push_back(address);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    batches_.push_back(std::move(batch));
  }
  void rememberDelay(std::uint32_t untilTime, std::string_view host) override {
    std::lock_guard<std::mutex> guard(mutex_);
    delays_.push_back(std::string(host) + "@" + std::to_string(untilTime));
  }
  std::vector<std::string> rememberedDelays() {
    std::lock_guard<std::mutex> guard(mutex_);
    return delays_;
  }
  std::vector<Batch> takeBatches() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(batches_, {});
  }
  VHostsQueue* queue() { return queue_.get(); }

 private:
  std::unique_ptr<VHostsQueue> queue_;
  std::mutex mutex_;
  std::vector<Batch> batches_;       // guarded by mutex_
  std::vector<std::string> delays_;  // guarded by mutex_
};

// One recipient line of a test queue file.
struct VTestRecipient {
  std::string address;
  VAddressStatus status = VAddressStatus::kWaiting;
  addressOptions flags{false, true, true, false};  // the default NOTIFY: failure and delay
};

// A test queue file: envelope, headers and body.
struct VTestQueueFile {
  std::string returnPath = "<sender@remote.example>";
  std::string options = "O H\r\n";
  std::vector<VTestRecipient> recipients;
  std::string headers = "Received: from a by b\r\nSubject: hello\r\nMessage-Id: <m1@x>\r\n";
  std::string body = "the body\r\n";
  std::string envelopeID;  // an 'I' line when not empty
};

class VQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDomain_ = ServerDomainName;
    savedSettings_ = SettingsDirectoryName;
    ServerDomainName = "main.example";
    SettingsDirectoryName = base_.file("Settings");
    std::filesystem::create_directories(SettingsDirectoryName);
    theTestNow = kTestEpoch;
    ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
    VMessage::init();
    VMessage::startDequeuer(&TestClock);
    VSettings settings;
    settings.addInt(15, "DequeuerWaitTime");
    ASSERT_TRUE(VMessage::setDequeuerSettings(settings));
    VModule::Init();
    local_ = static_cast<VQueueTestModule*>(
        VModule::Register(std::make_unique<VQueueTestModule>("LOCAL", withQueues())));
    remote_ = static_cast<VQueueTestModule*>(
        VModule::Register(std::make_unique<VQueueTestModule>("SMTP", withQueues())));
    Router = std::make_unique<VRouter>();
  }
  void TearDown() override {
    VMessage::stopEnqueuer();
    VModule::Close();  // the host queues give their addresses back
    VMessage::closeDequeuer();
    VMessage::close();
    Router.reset();
    VTempFile::stopCreating();
    VTempFile::close();
    ServerDomainName = savedDomain_;
    SettingsDirectoryName = savedSettings_;
  }
  virtual bool withQueues() const { return false; }

  static std::string MessagePath(std::uint32_t id) {
    return "Queue/" + std::to_string(id) + ".msg";
  }

  // Writes the file as a queued message; `offsets` gets the offsets of its 'R' lines.
  void writeQueueFile(std::uint32_t id, const VTestQueueFile& spec,
                      std::vector<std::uint64_t>* offsets = nullptr) {
    std::string text = *FormTextEnvelope('P', 3, spec.returnPath, {}, kTestEpoch);
    text += spec.options;
    if (!spec.envelopeID.empty()) {
      text += "I " + spec.envelopeID + "\r\n";
    }
    for (const VTestRecipient& recipient : spec.recipients) {
      if (offsets != nullptr) {
        offsets->push_back(text.size());
      }
      text += *FormTextEnvelope('R', static_cast<int>(recipient.status), recipient.address,
                                recipient.flags, kTestEpoch);
    }
    text += "\r\n" + spec.headers + "\r\n" + spec.body;
    base_.write(MessagePath(id), text);
  }

  // Reads a queue file as the enqueuer does; the registered message, or nullptr.
  std::shared_ptr<VMessage> enqueueFile(std::uint32_t id) {
    std::unique_ptr<VTempFile> file = VTempFile::init(id);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) {
      return nullptr;
    }
    VMessage::newMessage(std::move(file));
    return VMessage::messageByID(id);
  }

  // The status letters of the file's 'R' lines, in order.
  std::string recipientStatuses(std::uint32_t id) const {
    std::string letters;
    const std::string text = base_.read(MessagePath(id));
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] != '\r') {
      if (text[pos] == 'R' && pos + 2 < text.size()) {
        letters += text[pos + 2];
      }
      pos = text.find("\r\n", pos);
      pos = pos == std::string::npos ? text.size() : pos + 2;
    }
    return letters;
  }

  // The queued message files other than `except`, by ID.
  std::vector<std::uint32_t> queuedFiles(std::vector<std::uint32_t> except = {}) const {
    std::vector<std::uint32_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator(base_.file("Queue"))) {
      if (entry.path().extension() != ".msg") {
        continue;
      }
      const auto id = static_cast<std::uint32_t>(std::stoul(entry.path().stem().string()));
      if (std::find(except.begin(), except.end(), id) == except.end()) {
        ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Runs the report checker on a queue file; its "key=value" lines. A parse failure fails
  // the test and returns the checker's error line.
  std::vector<std::string> checkReport(std::uint32_t id) const {
    const std::string command = std::string("python3 ") + ZELMORA_SOURCE_DIR +
                                "/tests/support/check_report.py " + base_.file(MessagePath(id)) +
                                " 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return lines;
    }
    std::string current;
    for (int c = fgetc(pipe); c != EOF; c = fgetc(pipe)) {
      if (c == '\n') {
        lines.push_back(std::exchange(current, {}));
      } else {
        current += static_cast<char>(c);
      }
    }
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << "report " << id << " does not parse:\n"
                         << (lines.empty() ? std::string() : lines.back()) << "\n"
                         << base_.read(MessagePath(id));
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  VTempBase base_;
  VQueueTestModule* local_ = nullptr;
  VQueueTestModule* remote_ = nullptr;

 private:
  std::string savedDomain_;
  std::string savedSettings_;
};

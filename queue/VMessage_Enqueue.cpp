// The enqueuer: one thread that turns queue files into messages. It first takes every file
// the previous run left in the queue directory, then every file submitted while the server
// runs (by SMTP sessions and the report generator), and hands each message's recipients to
// their delivery modules.

#include "queue/VMessage.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/VLog.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "queue/VMessage_private.h"
#include "queue/VTempFile.h"
#include "queue/VTempFileQueue.h"

namespace {

constexpr const VSettingRule& ruleEnqueuerLogLevel = VMessage::enqueuerSettingRules[0];

std::atomic<int> enqueuerLogLevel{5};

struct VEnqueuerState {
  std::mutex mutex;  // a leaf: guards submittedFiles (the pointer, not the queue)
  std::shared_ptr<VTempFileQueue> submittedFiles;
  std::atomic<bool> noNewSubmittions{true};
  std::thread enqueuerThread;  // started and joined on the main thread
};

VEnqueuerState& EnqueuerState() {
  static VEnqueuerState state;
  return state;
}

std::shared_ptr<VTempFileQueue> SubmittedFiles() {
  VEnqueuerState& state = EnqueuerState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.submittedFiles;
}

template <typename... Args>
void EnqueuerLog(int level, std::string_view format, const Args&... args) {
  if (level <= enqueuerLogLevel.load(std::memory_order_relaxed)) {
    LogLine("ENQUEUER", nullptr, level, format, args...);
  }
}

// Takes files from `next` and builds their messages until `next` has no more or the
// enqueuer stops. Whatever goes wrong with one file must not end the thread: it is logged and
// the loop goes on with the next file. The file that failed stays in the queue directory and
// is read again at the next start.
template <typename NextFile>
void EnqueueFiles(VEnqueuerState& state, NextFile next) {
  while (!state.noNewSubmittions.load()) {
    try {
      std::unique_ptr<VTempFile> file = next();
      if (file == nullptr) {
        return;
      }
      VMessage::newMessage(std::move(file));
    } catch (const std::exception& e) {
      EnqueuerLog(kLogCrashesOnly, "exception raised: %s", e.what());
    } catch (...) {
      EnqueuerLog(kLogCrashesOnly, "exception raised");
    }
  }
}

void Enqueuer() {
  VEnqueuerState& state = EnqueuerState();
  std::shared_ptr<VTempFileQueue> submitted = SubmittedFiles();
  EnqueuerLog(kLogLowLevel, "enqueuer thread started");
  submitted->getterStarted();
  EnqueueFiles(state, [] {
    std::unique_ptr<VTempFile> file = VTempFile::getOldFile();
    if (file == nullptr) {
      EnqueuerLog(kLogLowLevel, "old queue enqueued");
    }
    return file;
  });
  // Null once the queue was aborted.
  EnqueueFiles(state, [&submitted] { return submitted->get(); });
  submitted->getterFinished();
  EnqueuerLog(kLogLowLevel, "enqueuer thread finished");
}

}  // namespace

void VMessage::initializeEnqueuer() {
  VEnqueuerState& state = EnqueuerState();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.submittedFiles != nullptr) {
      return;
    }
    // Files left in it at shutdown are released, not discarded: they stay in the queue
    // directory as submitted messages for the next start.
    state.submittedFiles = VTempFileQueue::create("submitted", false);
  }
  VTempFile::setSubmitSink([](std::unique_ptr<VTempFile> file) { submit(std::move(file)); });
}

void VMessage::startEnqueuer() {
  VEnqueuerState& state = EnqueuerState();
  if (SubmittedFiles() == nullptr || state.enqueuerThread.joinable()) {
    return;
  }
  state.noNewSubmittions.store(false);
  state.enqueuerThread = std::thread(Enqueuer);
}

void VMessage::stopEnqueuer() {
  VEnqueuerState& state = EnqueuerState();
  std::shared_ptr<VTempFileQueue> submitted = SubmittedFiles();
  if (submitted == nullptr) {
    return;
  }
  state.noNewSubmittions.store(true);
  submitted->stopPut();
  submitted->abortGetters();
  if (state.enqueuerThread.joinable()) {
    submitted->waitForGettersFinish();
    state.enqueuerThread.join();
  }
  VTempFile::setSubmitSink(nullptr);
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.submittedFiles.reset();
  }
  submitted.reset();  // releases the files still queued: they stay on disk
  EnqueuerLog(kLogLowLevel, "enqueueing stopped");
}

void VMessage::submit(std::unique_ptr<VTempFile> file) {
  std::shared_ptr<VTempFileQueue> submitted = SubmittedFiles();
  if (EnqueuerState().noNewSubmittions.load() || submitted == nullptr) {
    ServerLog(kLogProblems, "%f accepted, but processing has stopped", file->getFileID());
    return;  // released: the file is read at the next start
  }
  submitted->put(std::move(file));
}

void VMessage::newMessage(std::unique_ptr<VTempFile> file) {
  const std::uint32_t fileID = file->getFileID();
  std::shared_ptr<VMessage> message;
  try {
    message = create(fileID);
  } catch (const std::bad_alloc&) {
    ServerLog(kLogCrashesOnly, "%f enqueueing failed: not enough memory", fileID);
    AbendServer();
    return;
  }
  if (!file->reopenSubmitted()) {
    AbendServer();
    return;
  }
  VTempRoutes routes;
  VStatus scanned = VStatus::OK();
  try {
    scanned = message->scan(*file, routes);
  } catch (const std::bad_alloc&) {
    // The file is good mail: it stays in the queue and is read again at the next start.
    ServerLog(kLogCrashesOnly, "%f Failed to submit: not enough memory", fileID);
    ClearTempRoutes(routes);
    AbendServer();
    return;
  }
  if (!scanned.ok()) {
    ClearTempRoutes(routes);
    file.reset();
    (void)MoveMessageFileToBad(fileID);
    return;
  }
  registerMessage(message);
  if (routes.routes.empty()) {
    ServerLog(kLogMajor, "%f no active routes found, deleting", fileID);
    file.reset();
    message->remove();
    return;
  }
  // The descriptor that read the headers serves the deliveries: the file is not reopened.
  message->adoptFileHandle(file->passFileHandle());
  file.reset();
  message->enqueueTempRoutes(routes);
  message->closeFile();
}

void VMessage::getEnqueuerSettings(VSettings& settings) {
  settings.addInt(enqueuerLogLevel.load(), ruleEnqueuerLogLevel.key);
}

bool VMessage::setEnqueuerSettings(const VSettings& settings) {
  std::int32_t level = enqueuerLogLevel.load();
  if (!settings.getInt(level, ruleEnqueuerLogLevel)) {
    return false;
  }
  enqueuerLogLevel.store(level);
  return true;
}

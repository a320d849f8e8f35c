// The enqueuer: one thread that turns queue files into messages. It first takes every file
// the previous run left in the queue directory, then every file submitted while the server
// runs (by SMTP sessions and the report generator), and hands each message's recipients to
// their delivery modules. It keeps at most "QueueMemoryLimit" messages in memory: the files
// beyond wait in the backlog and are read in, oldest first, as messages leave.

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
#include "queue/VEnqueueBacklog.h"
#include "queue/VMessage_private.h"
#include "queue/VQueueFlow.h"
#include "queue/VTempFile.h"

namespace {

constexpr const VSettingRule& ruleEnqueuerLogLevel = VMessage::enqueuerSettingRules[0];

std::atomic<int> enqueuerLogLevel{5};

struct VEnqueuerState {
  std::mutex mutex;  // a leaf: guards backlog (the pointer, not the backlog)
  std::shared_ptr<VEnqueueBacklog> backlog;
  std::atomic<bool> noNewSubmittions{true};
  std::thread enqueuerThread;  // started and joined on the main thread
};

VEnqueuerState& EnqueuerState() {
  static VEnqueuerState state;
  return state;
}

std::shared_ptr<VEnqueueBacklog> Backlog() {
  VEnqueuerState& state = EnqueuerState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.backlog;
}

// Held while a file moves from the backlog into the registry of messages and while the queue
// is counted, so that a count sees the file in exactly one of the two.
std::mutex& QueueCountMutex() {
  static std::mutex mutex;
  return mutex;
}

bool HasRoomInMemory() {
  return VMessage::messageCount() < VQueueFlow::Shared().memoryLimit();
}

template <typename... Args>
void EnqueuerLog(int level, std::string_view format, const Args&... args) {
  if (level <= enqueuerLogLevel.load(std::memory_order_relaxed)) {
    LogLine("ENQUEUER", nullptr, level, format, args...);
  }
}

// The backlog entry's file, open: a file known by its ID only is reopened. nullptr when it
// cannot be; it then stays where it is for the next start.
std::unique_ptr<VTempFile> OpenEntry(VEnqueueBacklog::Entry entry) {
  if (entry.file != nullptr) {
    return std::move(entry.file);
  }
  return VTempFile::init(entry.fileID);
}

// Builds the message of every file the backlog gives, while there is room in memory, until
// the enqueuer stops. Whatever goes wrong with one file must not end the thread: it is logged
// and the loop goes on with the next file. The file that failed stays in the queue directory
// and is read again at the next start.
void EnqueueFiles(VEnqueuerState& state, VEnqueueBacklog& backlog) {
  bool oldQueueDone = false;
  while (!state.noNewSubmittions.load()) {
    try {
      if (!oldQueueDone && backlog.previousCount() == 0) {
        oldQueueDone = true;
        EnqueuerLog(kLogLowLevel, "old queue enqueued");
      }
      std::optional<VEnqueueBacklog::Entry> entry = backlog.take(HasRoomInMemory);
      if (!entry) {
        return;
      }
      // A file that does not become a message in memory stops counting as queued here; one
      // that does is handed over as it is registered.
      struct GiveUpUnlessRegistered {
        VEnqueueBacklog& backlog;
        bool registered = false;
        ~GiveUpUnlessRegistered() {
          if (!registered) {
            backlog.handedOver();
          }
        }
      } handOver{backlog};
      if (std::unique_ptr<VTempFile> file = OpenEntry(std::move(*entry))) {
        handOver.registered = VMessage::newMessage(std::move(file));
      }
    } catch (const std::exception& e) {
      EnqueuerLog(kLogCrashesOnly, "exception raised: %s", e.what());
    } catch (...) {
      EnqueuerLog(kLogCrashesOnly, "exception raised");
    }
  }
}

void Enqueuer() {
  VEnqueuerState& state = EnqueuerState();
  std::shared_ptr<VEnqueueBacklog> backlog = Backlog();
  EnqueuerLog(kLogLowLevel, "enqueuer thread started");
  EnqueueFiles(state, *backlog);
  EnqueuerLog(kLogLowLevel, "enqueuer thread finished");
}

}  // namespace

void VMessage::initializeEnqueuer() {
  VEnqueuerState& state = EnqueuerState();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.backlog != nullptr) {
      return;
    }
    // Files left in it at shutdown are released, not discarded: they stay in the queue
    // directory as submitted messages for the next start.
    state.backlog = std::make_shared<VEnqueueBacklog>();
  }
  VTempFile::setSubmitSink([](std::unique_ptr<VTempFile> file) { submit(std::move(file)); });
}

void VMessage::startEnqueuer() {
  VEnqueuerState& state = EnqueuerState();
  std::shared_ptr<VEnqueueBacklog> backlog = Backlog();
  if (backlog == nullptr || state.enqueuerThread.joinable()) {
    return;
  }
  backlog->putPrevious(VTempFile::takeOldFileIDs());
  state.noNewSubmittions.store(false);
  state.enqueuerThread = std::thread(Enqueuer);
}

void VMessage::stopEnqueuer() {
  VEnqueuerState& state = EnqueuerState();
  std::shared_ptr<VEnqueueBacklog> backlog = Backlog();
  if (backlog == nullptr) {
    return;
  }
  state.noNewSubmittions.store(true);
  backlog->stop();
  if (state.enqueuerThread.joinable()) {
    state.enqueuerThread.join();
  }
  VTempFile::setSubmitSink(nullptr);
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.backlog.reset();
  }
  backlog.reset();  // releases the files still waiting: they stay on disk
  EnqueuerLog(kLogLowLevel, "enqueueing stopped");
}

// The listeners open before the enqueuer thread starts (the delivery modules need their
// settings first), so a file may come in while the thread is not yet running: it waits in the
// backlog, after the previous run's files, and is taken as soon as the thread runs. Only a
// file submitted after stopEnqueuer is left for the next start.
void VMessage::submit(std::unique_ptr<VTempFile> file) {
  const std::uint32_t fileID = file->getFileID();
  std::shared_ptr<VEnqueueBacklog> backlog = Backlog();
  if (backlog == nullptr || !backlog->put(std::move(file))) {
    ServerLog(kLogProblems, "%f accepted, but processing has stopped", fileID);
  }  // released: the file is read at the next start
}

std::size_t VMessage::waitingFileCount() {
  std::shared_ptr<VEnqueueBacklog> backlog = Backlog();
  return backlog != nullptr ? backlog->count() : 0;
}

std::size_t VMessage::queuedMessageCount() {
  std::lock_guard<std::mutex> guard(QueueCountMutex());
  return waitingFileCount() + messageCount();
}

void VMessage::messageLeftMemory() {
  if (std::shared_ptr<VEnqueueBacklog> backlog = Backlog()) {
    backlog->roomFreed();
  }
  VQueueFlow::Shared().messageLeft();
}

bool VMessage::newMessage(std::unique_ptr<VTempFile> file) {
  const std::uint32_t fileID = file->getFileID();
  std::shared_ptr<VMessage> message;
  try {
    message = create(fileID);
  } catch (const std::bad_alloc&) {
    ServerLog(kLogCrashesOnly, "%f enqueueing failed: not enough memory", fileID);
    AbendServer();
    return false;
  }
  if (!file->reopenSubmitted()) {
    AbendServer();
    return false;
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
    return false;
  }
  if (!scanned.ok()) {
    ClearTempRoutes(routes);
    file.reset();
    (void)MoveMessageFileToBad(fileID);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(QueueCountMutex());
    registerMessage(message);
    if (std::shared_ptr<VEnqueueBacklog> backlog = Backlog()) {
      backlog->handedOver();
    }
  }
  if (routes.routes.empty()) {
    ServerLog(kLogMajor, "%f no active routes found, deleting", fileID);
    file.reset();
    message->remove();
    return true;
  }
  if (message->holdRoutes(routes)) {
    return true;  // listed, and waiting for the administrator
  }
  // The descriptor that read the headers serves the deliveries: the file is not reopened.
  message->adoptFileHandle(file->passFileHandle());
  file.reset();
  message->enqueueTempRoutes(routes);
  message->closeFile();
  return true;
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

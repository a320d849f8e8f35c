#pragma once
// VEnqueueBacklog: the queue files waiting for the enqueuer, in arrival order. The files of
// the previous run come first, then the submitted ones. The first few submitted files are
// kept open, as they arrive from their writers; beyond that only their IDs are kept (4 bytes
// a file) and the enqueuer reopens each when its turn comes, so a queue far longer than
// memory allows costs almost nothing until it is read in.
//
// The enqueuer takes a file only while the messages in memory are fewer than the limit it
// gives; whoever removes a message calls roomFreed to wake it. Every method may be called
// from any thread; take blocks.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class VTempFile;

class VEnqueueBacklog {
 public:
  // Submitted files kept open before the rest wait by ID only.
  static constexpr std::size_t kDefaultOpenFiles = 64;

  // One waiting file: open (`file` set) or known by its ID only.
  struct Entry {
    std::unique_ptr<VTempFile> file;
    std::uint32_t fileID = 0;
  };
  // How many messages are in memory now, and how many may be.
  using RoomCheck = std::function<bool()>;

  explicit VEnqueueBacklog(std::size_t openFiles = kDefaultOpenFiles);
  // The files still waiting are released, not discarded: they stay for the next start.
  ~VEnqueueBacklog();
  VEnqueueBacklog(const VEnqueueBacklog&) = delete;
  VEnqueueBacklog& operator=(const VEnqueueBacklog&) = delete;

  // Files left by the previous run, in the order given; they go before every submitted file.
  void putPrevious(const std::vector<std::uint32_t>& fileIDs);
  // A submitted file, at the tail; it may come before the enqueuer first takes, and then
  // waits like any other. False once stopped: the file is then released (it stays on disk).
  bool put(std::unique_ptr<VTempFile> file);
  // The oldest waiting file once there is one and `hasRoom` says so; nullopt once stopped.
  // The file still counts as waiting until `handedOver` is called for it.
  std::optional<Entry> take(const RoomCheck& hasRoom);
  // The file of the last take is now a message in memory, or was given up.
  void handedOver();
  // A message left memory: a waiting take checks for room again.
  void roomFreed();
  // Wakes take for good: it returns nullopt from now on.
  void stop();
  // Files waiting, those taken but not yet handed over included: a file that has left the
  // backlog but is not yet a message in memory must still count as queued.
  std::size_t count() const;
  // Files of the previous run still waiting.
  std::size_t previousCount() const;

 private:
  const std::size_t openFiles_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_. Arrival order is previous_, then opened_, then waitingIDs_: once a
  // file waits by ID, every later one does too until the IDs are used up.
  std::deque<std::uint32_t> previous_;
  std::deque<std::unique_ptr<VTempFile>> opened_;
  std::deque<std::uint32_t> waitingIDs_;
  std::size_t inHand_ = 0;  // taken, not yet handed over
  bool stopped_ = false;
};

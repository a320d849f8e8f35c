#pragma once
// VTempFileDirectorySync: makes renames inside one directory durable with as few directory
// fsyncs as possible. Every caller of sync() returns only after a directory fsync that started
// after its call; callers arriving while an fsync runs join the next one, which one of them
// performs for all (a group commit). Any thread; guarded by its own mutex.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/VFileDescriptor.h"
#include "core/VStatus.h"

class VTempFileDirectorySync {
 public:
  // `syncFunction` is fsync or a test's replacement (0 or -1 with errno).
  VTempFileDirectorySync(std::string directory, int (*syncFunction)(int));
  VTempFileDirectorySync(const VTempFileDirectorySync&) = delete;
  VTempFileDirectorySync& operator=(const VTempFileDirectorySync&) = delete;

  // Returns once the directory's entries as they were at the call are on disk, or why not.
  VStatus sync();
  void setSyncFunction(int (*syncFunction)(int));
  // Number of fsyncs performed, for diagnostics and the benchmark.
  std::uint64_t syncCount() const;

 private:
  struct Batch {
    bool done = false;
    VStatus status = VStatus::OK();
  };

  const std::string directory_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::shared_ptr<Batch> pending_;  // guarded by mutex_: callers waiting for the next fsync
  bool syncing_ = false;            // guarded by mutex_
  std::uint64_t syncCount_ = 0;     // guarded by mutex_
  int (*syncFunction_)(int);        // guarded by mutex_
  VFileDescriptor directoryFile_;   // used only by the caller doing the fsync
};

#pragma once
// VTempFileGroupFlush: one flush on a directory's descriptor (fsync of the directory, or a
// flush of its whole file system; or an fdatasync of one file, the queue journal, named instead)
// made on behalf of every caller waiting for it, so that writers finishing together share one trip
// to the disk (a group commit). Every caller of flush() returns only after a flush that started
// after its call, with that flush's result: a failed flush fails everybody who joined it. Callers
// arriving while a flush runs join the next one, which one of them performs for all. A caller that
// turns out to be alone in its batch may instead have just its own file (or the directory) flushed,
// which costs less than a flush of the whole file system. Any thread; guarded by its own mutex.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/VFileDescriptor.h"
#include "core/VStatus.h"

class VTempFileGroupFlush {
 public:
  // For flush(): the caller's concern is the directory itself (its entries).
  static constexpr int kTheDirectory = -2;

  // `what` names the flush in error texts. `flushFunction` gets the directory's descriptor
  // (fsync, syncfs or a test's replacement; 0 or -1 with errno).
  VTempFileGroupFlush(std::string directory, std::string what, int (*flushFunction)(int));
  VTempFileGroupFlush(const VTempFileGroupFlush&) = delete;
  VTempFileGroupFlush& operator=(const VTempFileGroupFlush&) = delete;

  // Returns once a flush that started after the call has finished, with its result.
  // `ownFile`, when given, is the caller's open file or kTheDirectory: should the caller be
  // alone in its batch, the single-file function set below flushes just that.
  VStatus flush(int ownFile = -1);
  void setFlushFunction(int (*flushFunction)(int));
  // Flushes `file`, kept open by the caller for as long as this object lives, instead of
  // opening the path given at construction (the queue journal: a journal removed while the
  // server runs must not turn every flush into a failure to open it).
  void useOpenFile(int file);
  // fsync or a test's replacement; none (the default) always flushes the directory.
  void setSingleFileFunction(int (*singleFileFunction)(int));
  // Number of flushes performed, for diagnostics and the benchmark.
  std::uint64_t flushCount() const;
  // Callers waiting for a flush that has not started yet.
  std::size_t joinedCount() const;

 private:
  struct Batch {
    bool done = false;
    std::size_t joined = 0;
    int soleFile = -1;  // the file of the first caller to join
    VStatus status = VStatus::OK();
  };

  // The flush itself, done by one caller without the mutex: `function` applied to `file`,
  // which may be kTheDirectory.
  VStatus flushWith(int (*function)(int), int file);

  const std::string directory_;
  const std::string what_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::shared_ptr<Batch> pending_;  // guarded by mutex_: callers waiting for the next flush
  bool flushing_ = false;           // guarded by mutex_
  std::uint64_t flushCount_ = 0;    // guarded by mutex_
  int (*flushFunction_)(int);       // guarded by mutex_
  int (*singleFileFunction_)(int) = nullptr;  // guarded by mutex_
  VFileDescriptor directoryFile_;             // used only by the caller doing the flush
  int openFile_ = -1;                         // set before use; not owned
};

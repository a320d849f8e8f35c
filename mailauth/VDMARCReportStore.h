#pragma once
// VDMARCReportStore: keeps the DMARC evaluations of mail from strangers until the day's
// aggregate reports leave. Evaluations gather in memory and a flush adds them to the day's file
// ("YYYY-MM-DD.json" in the folder "DMARCReports" of the queue folder): the file is read, the new
// counts merged in and the whole written again atomically, so a restart loses at most what came in
// since the last flush (kFlushSeconds). The running store's thread flushes a few seconds after the
// first evaluation that follows a flush, and sleeps while nothing comes in. Any thread. lock_ (a
// leaf) guards the counts waiting in memory; fileLock_, taken before it, lets one flush or reader
// at a time at the files.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/VStatus.h"
#include "mailauth/VDMARCReportDay.h"
#include "mailauth/VTLSReportDay.h"

class VDMARCReportStore {
 public:
  static constexpr const char* tFolderName = "DMARCReports";
  static constexpr int kFlushSeconds = 5;
  static constexpr std::size_t kDayFileMax = 16 * 1024 * 1024;

  // `folder` holds the day files; created at the first flush.
  explicit VDMARCReportStore(std::string folder) : folder_(std::move(folder)) {}
  ~VDMARCReportStore();
  VDMARCReportStore(const VDMARCReportStore&) = delete;
  VDMARCReportStore& operator=(const VDMARCReportStore&) = delete;

  const std::string& folder() const { return folder_; }
  // Counts an evaluation on the UTC day of `now` (seconds since 1970).
  void add(const VDMARCEvaluation& evaluation, std::int64_t now);
  // Adds the counts waiting in memory to their day files. A day file that cannot be read as
  // one is kept aside as "<day>.json.bad" (logged) and started anew.
  VStatus flush();
  // The days that have a file, oldest first.
  std::vector<std::string> daysOnFile() const;
  // A day's counts as its file holds them (after flush()).
  VResult<VDMARCReportDay> readDay(const std::string& day) const;
  void removeDay(const std::string& day);
  // Replaces a day's file with `counts` (what is left to send of it).
  VStatus writeDay(const VDMARCReportDay& counts);
  // Keeps flushes away from the files while held, so that a sending round's read of a day
  // and its write of what is left of it see no counts added in between (those of today come
  // in while the round runs; they wait in memory until the round is done).
  std::unique_lock<std::recursive_mutex> holdFiles() const {
    return std::unique_lock<std::recursive_mutex>(fileLock_);
  }

  // The server's store: Start (after the queue folder exists) starts its flushing thread;
  // Stop flushes and ends it. Running() is nullptr outside.
  static void Start(const std::string& queueFolder);
  static void Stop();
  static VDMARCReportStore* Running();
  // Counts an evaluation in the running store at the current time; nothing without one.
  static void Record(const VDMARCEvaluation& evaluation);

 private:
  std::string dayPath(const std::string& day) const;
  void runFlusher();

  const std::string folder_;
  std::mutex lock_;
  std::map<std::string, VDMARCReportDay> pending_;  // guarded by lock_
  bool stopping_ = false;                           // guarded by lock_
  std::condition_variable wake_;
  // Taken before lock_: one flush, reader or sending round at the files at a time.
  mutable std::recursive_mutex fileLock_;
  std::thread flusher_;
};

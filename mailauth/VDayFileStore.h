#pragma once
// VDayFileStore: keeps what the daily reports count (TLS results, DMARC evaluations) until the
// day's reports leave. Items gather in memory and a flush adds them to the day's file
// ("YYYY-MM-DD.json" in a folder of the queue folder): the file is read, the new counts merged
// in and the whole written again atomically, so a restart loses at most what came in since the
// last flush (kFlushSeconds). The running store's thread flushes a few seconds after the first
// item that follows a flush, and sleeps while nothing comes in.
//
// `Traits` names the pure day type (`Day`: constructed from its name, `add(Item)`,
// `merge(Day)`, `day()`, `fileText()`, `FromFileText(day, text)`), the counted `Item`, the
// folder (`tFolderName`) and the words the log lines begin with (`tLogName`).
//
// Any thread. lock_ (a leaf) guards the counts waiting in memory; fileLock_, taken before it,
// lets one flush, reader or sending round at the files at a time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "core/VStatus.h"
#include "mailauth/VTLSReportDay.h"

// The days ("YYYY-MM-DD") that have a file "YYYY-MM-DD.json" in `folder`, oldest first.
inline std::vector<std::string> DaysOnFile(const std::string& folder) {
  std::vector<std::string> days;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 15 && name.ends_with(".json") &&
        VTLSReportDay::DayStart(name.substr(0, 10))) {
      days.push_back(name.substr(0, 10));
    }
  }
  std::sort(days.begin(), days.end());
  return days;
}

template <typename Traits>
class VDayFileStore {
 public:
  using Day = typename Traits::Day;
  using Item = typename Traits::Item;
  static constexpr const char* tFolderName = Traits::tFolderName;
  static constexpr int kFlushSeconds = 5;
  static constexpr std::size_t kDayFileMax = 16 * 1024 * 1024;

  // `folder` holds the day files; created at the first flush.
  explicit VDayFileStore(std::string folder) : folder_(std::move(folder)) {}
  ~VDayFileStore() { stopFlusher(); }
  VDayFileStore(const VDayFileStore&) = delete;
  VDayFileStore& operator=(const VDayFileStore&) = delete;

  const std::string& folder() const { return folder_; }

  // Counts an item on the UTC day of `now` (seconds since 1970).
  void add(const Item& item, std::int64_t now) {
    const std::string day = VTLSReportDay::DayOf(now);
    bool first = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      first = pending_.empty();
      auto it = pending_.try_emplace(day, day).first;
      (void)it->second.add(item);  // a bound may leave it out: the report then lacks it
    }
    if (first) {
      wake_.notify_all();
    }
  }

  // Adds the counts waiting in memory to their day files. A day file that cannot be read as
  // one is kept aside as "<day>.json.bad" (logged) and started anew.
  VStatus flush() {
    std::lock_guard<std::recursive_mutex> files(fileLock_);
    std::map<std::string, Day> taken;
    {
      std::lock_guard<std::mutex> guard(lock_);
      taken.swap(pending_);
    }
    if (taken.empty()) {
      return VStatus::OK();
    }
    if (!IsDirectory(folder_) && !CheckAndCreateDirectory(folder_)) {
      return VStatus::Error("the folder " + folder_ + " cannot be made");
    }
    VStatus outcome = VStatus::OK();
    for (auto& [day, counts] : taken) {
      const VStatus written = mergeIntoFile(day, counts);
      if (!written.ok()) {
        ServerLog(kLogCrashesOnly, "%s: %s", Traits::tLogName, written.text());
        outcome = written;
      }
    }
    return outcome;
  }

  // The days that have a file, oldest first.
  std::vector<std::string> daysOnFile() const { return DaysOnFile(folder_); }

  // A day's counts as its file holds them (after flush()).
  VResult<Day> readDay(const std::string& day) const {
    std::lock_guard<std::recursive_mutex> files(fileLock_);
    VResult<std::string> text = LoadWholeFile(dayPath(day), kDayFileMax);
    if (!text.ok()) {
      return text.status();
    }
    return Day::FromFileText(day, text.value());
  }

  void removeDay(const std::string& day) {
    std::lock_guard<std::recursive_mutex> files(fileLock_);
    (void)std::remove(dayPath(day).c_str());
  }

  // Replaces a day's file with `counts` (what is left to send of it).
  VStatus writeDay(const Day& counts) {
    std::lock_guard<std::recursive_mutex> files(fileLock_);
    return WriteFileAtomically(dayPath(counts.day()), counts.fileText());
  }

  // Keeps flushes away from the files while held, so that a sending round's read of a day and
  // its write of what is left of it see no counts added in between (those of today come in
  // while the round runs; they wait in memory until the round is done).
  std::unique_lock<std::recursive_mutex> holdFiles() const {
    return std::unique_lock<std::recursive_mutex>(fileLock_);
  }

  // The server's store: Start (after the queue folder exists) starts its flushing thread;
  // Stop flushes and ends it. Running() is nullptr outside.
  static void Start(const std::string& queueFolder) {
    auto store = std::make_unique<VDayFileStore>(JoinPath(queueFolder, tFolderName));
    store->flusher_ = std::thread([raw = store.get()] { raw->runFlusher(); });
    std::lock_guard<std::mutex> guard(runningLock_);
    running_ = std::move(store);
  }

  static void Stop() {
    std::unique_ptr<VDayFileStore> store;
    {
      std::lock_guard<std::mutex> guard(runningLock_);
      store.swap(running_);
    }
    if (store != nullptr) {
      store->stopFlusher();
      (void)store->flush();
    }
  }

  static VDayFileStore* Running() {
    std::lock_guard<std::mutex> guard(runningLock_);
    return running_.get();
  }

  // Counts an item in the running store at the current time; nothing without one.
  static void Record(const Item& item) {
    std::lock_guard<std::mutex> guard(runningLock_);  // Stop cannot take the store away meanwhile
    if (running_ != nullptr) {
      running_->add(item, static_cast<std::int64_t>(std::time(nullptr)));
    }
  }

 private:
  static constexpr std::string_view kDayFileExtension = ".json";

  std::string dayPath(const std::string& day) const {
    return JoinPath(folder_, day + std::string(kDayFileExtension));
  }

  // The day's file with `counts` added; a file that does not read is kept aside and replaced.
  VStatus mergeIntoFile(const std::string& day, const Day& counts) {
    const std::string path = dayPath(day);
    Day whole(day);
    if (FileExists(path)) {
      VResult<std::string> text = LoadWholeFile(path, kDayFileMax);
      VResult<Day> read = text.ok() ? Day::FromFileText(day, text.value()) : text.status();
      if (read.ok()) {
        whole = std::move(read.value());
      } else {
        ServerLog(kLogCrashesOnly, "%s: %s; kept aside as %s.bad", Traits::tLogName,
                  read.status().text(), path);
        (void)std::rename(path.c_str(), (path + ".bad").c_str());
      }
    }
    whole.merge(counts);
    return WriteFileAtomically(path, whole.fileText());
  }

  void runFlusher() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
      wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) {
        break;
      }
      // Items come in bursts: one write a few seconds later takes all of them.
      wake_.wait_for(guard, std::chrono::seconds(kFlushSeconds), [this] { return stopping_; });
      guard.unlock();
      (void)flush();  // logs its own failures
      guard.lock();
    }
  }

  void stopFlusher() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (flusher_.joinable()) {
      flusher_.join();
    }
  }

  const std::string folder_;
  std::mutex lock_;
  std::map<std::string, Day> pending_;  // guarded by lock_
  bool stopping_ = false;               // guarded by lock_
  std::condition_variable wake_;
  mutable std::recursive_mutex fileLock_;  // taken before lock_
  std::thread flusher_;

  static inline std::mutex runningLock_;                  // guards the pointer below
  static inline std::unique_ptr<VDayFileStore> running_;  // guarded by runningLock_
};

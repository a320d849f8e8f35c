// The DMARC evaluations in memory and in their day files.

#include "mailauth/VDMARCReportStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VServer.h"

namespace {

std::mutex runningLock;                           // guards the pointer below
std::unique_ptr<VDMARCReportStore> runningStore;  // guarded by runningLock

constexpr std::string_view kDayFileExtension = ".json";

}  // namespace

VDMARCReportStore::~VDMARCReportStore() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) {
    flusher_.join();
  }
}

std::string VDMARCReportStore::dayPath(const std::string& day) const {
  return JoinPath(folder_, day + std::string(kDayFileExtension));
}

void VDMARCReportStore::add(const VDMARCEvaluation& evaluation, std::int64_t now) {
  const std::string day = VTLSReportDay::DayOf(now);
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    first = pending_.empty();
    auto it = pending_.try_emplace(day, day).first;
    (void)it->second.add(evaluation);  // a bound may leave it out: the report then lacks it
  }
  if (first) {
    wake_.notify_all();
  }
}

VStatus VDMARCReportStore::flush() {
  std::lock_guard<std::recursive_mutex> files(fileLock_);
  std::map<std::string, VDMARCReportDay> taken;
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
    const std::string path = dayPath(day);
    VDMARCReportDay whole(day);
    if (FileExists(path)) {
      VResult<std::string> text = LoadWholeFile(path, kDayFileMax);
      VResult<VDMARCReportDay> read =
          text.ok() ? VDMARCReportDay::FromFileText(day, text.value()) : text.status();
      if (read.ok()) {
        whole = std::move(read.value());
      } else {
        ServerLog(kLogCrashesOnly, "DMARC reports: %s; kept aside as %s.bad", read.status().text(),
                  path);
        (void)std::rename(path.c_str(), (path + ".bad").c_str());
      }
    }
    whole.merge(counts);
    const VStatus written = WriteFileAtomically(path, whole.fileText());
    if (!written.ok()) {
      ServerLog(kLogCrashesOnly, "DMARC reports: %s", written.text());
      outcome = written;
    }
  }
  return outcome;
}

std::vector<std::string> VDMARCReportStore::daysOnFile() const {
  std::vector<std::string> days;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 10 + kDayFileExtension.size() && name.ends_with(kDayFileExtension) &&
        VTLSReportDay::DayStart(name.substr(0, 10))) {
      days.push_back(name.substr(0, 10));
    }
  }
  std::sort(days.begin(), days.end());
  return days;
}

VResult<VDMARCReportDay> VDMARCReportStore::readDay(const std::string& day) const {
  std::lock_guard<std::recursive_mutex> files(fileLock_);
  VResult<std::string> text = LoadWholeFile(dayPath(day), kDayFileMax);
  if (!text.ok()) {
    return text.status();
  }
  return VDMARCReportDay::FromFileText(day, text.value());
}

void VDMARCReportStore::removeDay(const std::string& day) {
  std::lock_guard<std::recursive_mutex> files(fileLock_);
  (void)std::remove(dayPath(day).c_str());
}

VStatus VDMARCReportStore::writeDay(const VDMARCReportDay& counts) {
  std::lock_guard<std::recursive_mutex> files(fileLock_);
  return WriteFileAtomically(dayPath(counts.day()), counts.fileText());
}

void VDMARCReportStore::runFlusher() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) {
      break;
    }
    // Results come in bursts: one write a few seconds later takes all of them.
    wake_.wait_for(guard, std::chrono::seconds(kFlushSeconds), [this] { return stopping_; });
    guard.unlock();
    (void)flush();  // logs its own failures
    guard.lock();
  }
}

void VDMARCReportStore::Start(const std::string& queueFolder) {
  auto store = std::make_unique<VDMARCReportStore>(JoinPath(queueFolder, tFolderName));
  store->flusher_ = std::thread([raw = store.get()] { raw->runFlusher(); });
  std::lock_guard<std::mutex> guard(runningLock);
  runningStore = std::move(store);
}

void VDMARCReportStore::Stop() {
  std::unique_ptr<VDMARCReportStore> store;
  {
    std::lock_guard<std::mutex> guard(runningLock);
    store.swap(runningStore);
  }
  if (store != nullptr) {
    {
      std::lock_guard<std::mutex> guard(store->lock_);
      store->stopping_ = true;
    }
    store->wake_.notify_all();
    if (store->flusher_.joinable()) {
      store->flusher_.join();
    }
    (void)store->flush();
  }
}

VDMARCReportStore* VDMARCReportStore::Running() {
  std::lock_guard<std::mutex> guard(runningLock);
  return runningStore.get();
}

void VDMARCReportStore::Record(const VDMARCEvaluation& evaluation) {
  std::lock_guard<std::mutex> guard(runningLock);  // Stop cannot take the store away meanwhile
  if (runningStore != nullptr) {
    runningStore->add(evaluation, static_cast<std::int64_t>(std::time(nullptr)));
  }
}

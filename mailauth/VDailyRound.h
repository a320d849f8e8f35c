#pragma once
// VDailyRound: a thread that runs one round of work shortly after each UTC midnight (the
// daily reports: TLS results, DMARC evaluations). The round runs at midnight plus a delay, so
// that the last results of the day that ended are on file; a server started inside the delay
// still runs that day's round. Stop wakes and joins the thread; a round under way finishes.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/VStatus.h"

class VDailyRound {
 public:
  // `name` begins the log lines of a failed round ("TLS reports"); `round` gives the round's
  // outcome (its text is not logged: the round logs what it did itself).
  VDailyRound(std::string name, int delaySeconds, std::function<VResult<std::string>()> round);
  ~VDailyRound();
  VDailyRound(const VDailyRound&) = delete;
  VDailyRound& operator=(const VDailyRound&) = delete;

  void start();
  void stop();

  // The first "midnight + delay" (seconds since 1970, UTC) after `now`.
  static std::int64_t NextRound(std::int64_t now, int delaySeconds);

 private:
  void run();
  void runRound();

  const std::string name_;
  const int delaySeconds_;
  const std::function<VResult<std::string>()> round_;
  std::mutex lock_;  // guards the two below
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

#pragma once
// VDoctorRunner: the doctor's own thread. It runs every check once a day, and soon after the
// names and addresses they are about change (MailHostName, PublicAddress, the domains, the
// doctor's settings: compared once a minute, the run waits kSettleDelay after the last change
// so that a form saved twice runs once). The last results are kept in memory and in the file
// Queue/doctor.json, read back at start, so the start page has them after a restart.
//
// Threads: the runner thread; any thread reads Latest() or runs the checks with RunNow() (the
// page's button, zelmora-admin doctor through the control socket), which block only their
// caller. A mutex of its own (a leaf) guards the results; another, taken before it, orders the
// writes of the file. No check runs under either.

#include <chrono>
#include <optional>
#include <string>

#include "health/VDoctorReport.h"

// When the runner runs: a day after the last run, and kSettleDelay after the last change of
// what the checks are about (their fingerprint), however often it changes meanwhile. Pure: the
// runner hands in the time and the fingerprint.
class VDoctorSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  VDoctorSchedule(Clock::time_point firstRun, std::string fingerprint)
      : due_(firstRun), seen_(std::move(fingerprint)) {}
  // Whether a run is due now; the caller then runs and calls ran().
  bool runDue(const std::string& fingerprint, Clock::time_point now);
  void ran(Clock::time_point now);
  Clock::time_point due() const { return due_; }

 private:
  Clock::time_point due_;
  std::string seen_;
};

class VDoctorRunner {
 public:
  static constexpr std::chrono::hours kInterval{24};
  static constexpr std::chrono::seconds kSettleDelay{30};
  static constexpr std::chrono::seconds kWatchInterval{60};
  static constexpr const char* tFileName = "doctor.json";

  // Reads the last results from `filePath` and starts the thread. Once only.
  static void Start(std::string filePath);
  // Asks the thread to end: no run starts any more, and one that was reading the domains has
  // read them when this returns (call it before the accounts close). A run's lookups may go
  // on; their results are not kept.
  static void Stop();
  // Stop(), then waits for the thread: call it after the resolver closed, so that lookups
  // still under way fail at once.
  static void Join();

  // The last results, none before the first run.
  static std::optional<VDoctorReport> Latest();
  // Runs every check now on the caller's thread; keeps and stores the results.
  static VDoctorReport RunNow();
  // Keeps and stores results made elsewhere (a full run of zelmora-admin doctor).
  static void Keep(const VDoctorReport& report);
};

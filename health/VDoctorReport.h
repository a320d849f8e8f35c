#pragma once
// The result of one run of the doctor: when it ran and its lines, kept in memory and in the
// file Queue/doctor.json so the start page shows it after a restart. Pure.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/VDoctor.h"

struct VDoctorReport {
  std::time_t when = 0;
  std::vector<VDoctorLine> lines;

  std::size_t count(VDoctorStatus status) const;
  bool anyFailed() const { return count(VDoctorStatus::kFail) > 0; }
  // The lines as the admin command prints them, one per line.
  std::string text() const;
  // Bytes of the texts that are not UTF-8 become U+FFFD.
  std::string json() const;
  // A report read back from json(); none for a file that is not one (a broken file is
  // forgotten, the next run writes a good one).
  static std::optional<VDoctorReport> FromJSON(std::string_view text);
};

#pragma once
// VTLSReportStore: keeps the TLS results VTLSReportLog::record counts until the day's report
// leaves, in the day files of the folder "TLSReports" of the queue folder (VDayFileStore).

#include "mailauth/VDayFileStore.h"
#include "mailauth/VTLSReportDay.h"
#include "mailauth/VTLSReportLog.h"

struct VTLSReportStoreTraits {
  using Day = VTLSReportDay;
  using Item = VTLSSessionResult;
  static constexpr const char* tFolderName = "TLSReports";
  static constexpr const char* tLogName = "TLS reports";
};

using VTLSReportStore = VDayFileStore<VTLSReportStoreTraits>;

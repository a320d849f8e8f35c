#pragma once
// VDMARCReportStore: keeps the DMARC evaluations of mail from strangers until the day's
// aggregate reports leave, in the day files of the folder "DMARCReports" of the queue folder
// (VDayFileStore).

#include "mailauth/VDMARCReportDay.h"
#include "mailauth/VDayFileStore.h"

struct VDMARCReportStoreTraits {
  using Day = VDMARCReportDay;
  using Item = VDMARCEvaluation;
  static constexpr const char* tFolderName = "DMARCReports";
  static constexpr const char* tLogName = "DMARC reports";
};

using VDMARCReportStore = VDayFileStore<VDMARCReportStoreTraits>;

#pragma once
// Shared by the source files of VQueueJournal only.

#include <cstdint>
#include <string_view>

#include "queue/VQueueJournal.h"

// The journal's I/O in force (the real calls unless a test replaced them).
const VQueueJournalIO& JournalIO();
// Writes `first` then `second` at `offset` of `fd`; false (errno set) when not all was written.
bool WriteJournalBytes(int fd, std::uint64_t offset, std::string_view first,
                       std::string_view second);

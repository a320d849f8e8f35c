#pragma once
// Checks mailbox names that come from clients before they reach the file system.
// Pure functions.

#include <string_view>

inline constexpr std::string_view tInboxName = "INBOX";

// True for the empty name and for "INBOX" in any letter case: both mean the inbox.
bool IsInboxName(std::string_view name);

// A valid mailbox name: not empty, not beginning with "/" or "#"; no component empty, "."
// or "..", or beginning with "~"; no byte below 32, no DEL and no "\"; a single "/" at the
// end is allowed (it names a folder).
bool CheckMailboxName(std::string_view name);

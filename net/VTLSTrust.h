#pragma once
// The authorities other servers' certificates are checked against when this server checks
// them ("TLSTrustFile"), for checks that fetch over HTTPS as a sending server would.

#include <string>

// The path of "TLSTrustFile" as the process reads it (absolute, or in the base directory);
// empty for the system's trust store.
std::string TLSTrustFilePath();

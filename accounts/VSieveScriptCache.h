#pragma once
// VSieveScriptCache: the compiled active Sieve script of each folder account, as local
// delivery runs it. A script is read and compiled once and kept while its files stay the
// same: each look-up costs one stat of the account's "active" marker (the only cost for an
// account without a script) and one of the script, and reads nothing unless one changed.
// Scripts are replaced by renaming a new file over the old (VSieveScripts), so the inode,
// size and modification time together tell a new text from the cached one.
//
// Threads: any; the cache has its own lock (a leaf), and a compiled script is shared, never
// changed.

#include <memory>
#include <optional>
#include <string>

#include "mailbox/VSieveScript.h"

struct VSieveActiveScript {
  std::string name;                            // the script's name, for the log
  std::shared_ptr<const VSieveScript> script;  // null when it cannot be run
  std::string error;                           // why not: unreadable, too large, a fault
};

class VSieveScriptCache {
 public:
  // The active script of the account kept in `accountFolder`, or nullopt when it has none
  // (no marker, an empty one, or one naming no script).
  static std::optional<VSieveActiveScript> Find(const std::string& accountFolder);
  // Empties the cache (tests, and accounts removed).
  static void Forget();
};

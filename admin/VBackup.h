#pragma once
// Backup and restore of a base directory: settings, domains, accounts, mailboxes and queue,
// as one tar archive.
//
// A backup runs beside a running server without stopping it. It relies on what makes the
// server safe against a kill at any moment, and copies what such a kill would leave:
//  - the queue first, then everything else. A message acknowledged before the backup began
//    is either still in the queue when the queue is copied, or was delivered before that,
//    and so is in its mailbox when the mailboxes are copied later.
//  - each file is copied whole or again: when its size, its modification time, the file its
//    name leads to or the store marker beside it (a mailbox store under way) changed during
//    the copy, the copy is dropped from the archive and taken again. The marker is read
//    between the two looks at the file, so it belongs to the state copied; a store it names
//    is left out of the archive (the mailbox is copied up to the size the marker holds), as
//    a server's open cuts it after a crash. The archive holds no marker and no partial
//    message: the restored mailboxes are whole before the server first opens them, and the
//    message is delivered again from the queue.
//  - queue files still being written (".tmp", not yet acknowledged), the log and the lock
//    file are left out.
// The archive is written beside its final name, into a new file under a random name
// ("FILE.XXXXXX.part") that nothing else can have made, and renamed when complete without
// replacing anything; it is readable by its owner only, as it holds the passwords.
//
// A restore refuses a base directory that a server holds or that holds anything, and writes
// every entry as a new file.

#include <functional>
#include <string>
#include <string_view>

#include "core/VStatus.h"

// Called with a step name between the steps of each file's copy, where a store running beside
// the backup could change what the next step sees. Only tests pass it.
using VBackupStepHook = std::function<void(std::string_view step)>;

VStatus WriteBackup(const std::string& base, const std::string& archivePath,
                    const VBackupStepHook& stepHook = {});

VStatus RestoreBackup(const std::string& archivePath, const std::string& base);

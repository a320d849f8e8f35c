#pragma once
// Backup and restore of a base directory: settings, domains, accounts, mailboxes and queue,
// as one tar archive.
//
// A backup runs beside a running server without stopping it. It relies on what makes the
// server safe against a kill at any moment, and copies what such a kill would leave:
//  - the queue first, then everything else. A message acknowledged before the backup began
//    is either still in the queue when the queue is copied, or was delivered before that,
//    and so is in its mailbox when the mailboxes are copied later.
//  - each file is copied whole or again: when its size, its modification time or the store
//    marker beside it (a mailbox store under way) changed during the copy, the copy is
//    dropped from the archive and taken again. A marker that stayed the same goes into the
//    archive with the mailbox, so a restored server cuts the partial store off at its first
//    start, as it would after a crash, and delivers the message again from the queue.
//  - queue files still being written (".tmp", not yet acknowledged), the log and the lock
//    file are left out.
// The archive is written beside its final name, into a new file under a random name
// ("FILE.XXXXXX.part") that nothing else can have made, and renamed when complete without
// replacing anything; it is readable by its owner only, as it holds the passwords.
//
// A restore refuses a base directory that a server holds or that holds anything, and writes
// every entry as a new file.

#include <string>

#include "core/VStatus.h"

VStatus WriteBackup(const std::string& base, const std::string& archivePath);

VStatus RestoreBackup(const std::string& archivePath, const std::string& base);

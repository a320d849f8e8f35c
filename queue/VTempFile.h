#pragma once
// VTempFile: one queue file, as seen by its writer and by the enqueuer. A message lives in
// one such file in the "Queue" directory from its first byte until its last recipient has
// been handled: "<id>.tmp" while it is composed, "<id>.msg" once submitted.
//
// The class also keeps the queue-wide services: unique file IDs (sequence number x 10000 +
// counter, with the sequence number kept in the "seq" file), a pool of ready empty files kept
// full by a creator thread, and the listing of the files the previous run left behind.
//
// Threads: one object is used by one thread at a time (its writer while composing, then the
// enqueuer). getFresh may be called from any thread; getOldFile only from the enqueuer thread;
// startCreating, stopCreating and close only from the main thread. The ID counters are
// guarded by a private mutex, so a collision at submit may take a fresh ID on any thread.
//
// Durability: submit makes the message durable before it reports success. With the queue
// journal (VQueueJournal: on at the server's start unless "QueueJournalSize" is 0; a start
// with its directories given, as tests and benchmarks make, has one only when the settings
// name its size) the file's bytes are appended to the journal, whose shared fdatasync makes
// them durable, and the file is renamed to "msg" without a flush of its own (a checkpoint
// makes it durable later; replay writes it again if it was lost). Otherwise, and for a
// message too large for the journal, the file's data is written out and flushed to disk,
// then renamed (never replacing), then the new name is flushed. Any earlier failed write or flush
// makes it fail. Submits finishing together share the flushes (a group commit): one flush of the
// queue's file system covers the data and names of every file that joined it; a submit alone in a
// flush fsyncs just its file or the directory. A file is renamed only once its data is on disk, so
// a "msg" file is always whole, even after a power loss; with the journal, one that is not is
// written again by replay before the queue directory is read.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/VFileDescriptor.h"
#include "core/VLog.h"
#include "core/VSettingRule.h"
#include "core/VStatus.h"
#include "queue/VQueueJournal.h"

class VMessageSignature;
class VSettings;

inline constexpr char tempExtension[] = "tmp";
inline constexpr char messageExtension[] = "msg";
inline constexpr char seqFileName[] = "seq";
inline constexpr char keyTempFilesLogLevel[] = "TempFilesLogLevel";
inline constexpr char keyQueueJournalSize[] = "QueueJournalSize";
inline constexpr char keyQueueJournalCheckpointInterval[] = "QueueJournalCheckpointInterval";
inline constexpr std::int32_t kQueueJournalSizeDefault = 64;                  // megabytes
inline constexpr std::int32_t kQueueJournalCheckpointIntervalDefault = 1000;  // milliseconds
inline constexpr VSettingRule tempFileSettingRules[] = {
    VSettingRule::Number(keyTempFilesLogLevel, kLogCrashesOnly, kLogAllInfo),
    VSettingRule::Number(keyQueueJournalSize, 0, 4096),
    VSettingRule::Number(keyQueueJournalCheckpointInterval, 10, 60000)};

inline constexpr std::uint32_t kFilesPerSeqID = 10000;  // IDs are seqID * 10000 + counter
inline constexpr std::uint32_t kMaxFileCounter = 9999;
inline constexpr std::uint32_t kMaxSeqID = 214748;  // then the sequence wraps to 1
inline constexpr std::size_t keepFresh = 5;         // ready files the creator keeps in the pool

// Level of the "TEMPFILE" log source; "TempFilesLogLevel" of the main settings.
extern std::atomic<int> theTempFilerLogLevel;

// Logs with source "TEMPFILE" when `level` is at most theTempFilerLogLevel.
template <typename... Args>
void TempFileLog(int level, std::string_view format, const Args&... args) {
  if (level <= theTempFilerLogLevel.load(std::memory_order_relaxed)) {
    LogLine("TEMPFILE", nullptr, level, format, args...);
  }
}

// The path of a queue file without its extension: queue directory / decimal ID.
std::string TempFileName(std::uint32_t fileID);
// A new file ID; advances the sequence number (and rewrites "seq") after 9999 files.
std::uint32_t GetUniqueueID();
// Writes the sequence number to "seq" atomically; on failure logs "failed to write seqID on
// disk" and sets endFlag. Returns whether it was written.
bool UpdateSeqID();
// Reads "seq" and takes the stored value + 1 as the sequence number. An unreadable file
// writes "+++ failed to read the 'seq' file", sets endFlag and returns false.
bool RestoreSeqID();
// Lists the queue directory for getOldFile, deletes leftover "tmp" files and raises the
// sequence number above every "msg" file found. Returns whether it was raised.
bool CleanQueueDirectory();
// Wakes the creator when the pool holds fewer than keepFresh files.
void CheckIfEnoughFree();
// The "msg" file opened for reading and writing; an empty descriptor (and a log line) on
// failure.
VFileDescriptor OpenMessageFile(std::uint32_t fileID);
// Deletes the "msg" file; when that fails, moves it to "BadFiles". Returns whether it left
// the queue directory.
bool DeleteMessageFile(std::uint32_t fileID);
// Moves the "msg" file to "BadFiles" under the same name, or under "<name>.<n>" when that
// name is taken there: nothing in "BadFiles" is ever replaced.
bool MoveMessageFileToBad(std::uint32_t fileID);

// The low-level writes and flushes of queue files. Tests replace them to simulate a failing
// disk. The int functions return 0, or -1 with errno.
struct VTempFileIO {
  VStatus (*write)(int fd, const void* bytes, std::size_t length);
  // Writes the file's data out of the page cache and waits for it, reporting a write error,
  // so that the next flush of the file system finds it written (sync_file_range).
  int (*writeOut)(int fd);
  // Makes everything written on the file system of `fd` durable (syncfs); shared by the
  // files submitted together.
  int (*flushFileSystem)(int fd);
  // Makes one file or directory durable (fsync).
  int (*sync)(int fd);
};

class VTempFile {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  using SubmitSink = std::function<void(std::unique_ptr<VTempFile>)>;

  ~VTempFile();
  VTempFile(const VTempFile&) = delete;
  VTempFile& operator=(const VTempFile&) = delete;

  // ---- Queue-wide services (VTempFile_Pool.cpp) ----------------------------------------

  // Creates "Queue" and "BadFiles" in the base directory (or the two given directories),
  // restores the sequence number, cleans the queue directory and starts the creator thread.
  // False (and nothing can be allocated) when any step fails.
  static bool startCreating();
  static bool startCreating(const std::string& queueDirectory, const std::string& badDirectory);
  // Stops the creator and wakes every getFresh caller (they get nullptr). Only once matters.
  static void stopCreating();
  // After stopCreating: deletes the unused ready files and forgets the directories and IDs.
  static void close();
  // An empty file ready for writing; blocks until the creator has made one. nullptr when the
  // pool is stopped or the creator has failed.
  static std::unique_ptr<VTempFile> getFresh();
  // The next "msg" file left by the previous run, reopened; nullptr once the listing is
  // exhausted. Enqueuer thread only.
  static std::unique_ptr<VTempFile> getOldFile();
  // The IDs of the "msg" files left by the previous run that getOldFile has not given out,
  // in increasing order (the order they were made in); the listing is then exhausted.
  // Enqueuer start-up.
  static std::vector<std::uint32_t> takeOldFileIDs();
  // Where submitted files go (the enqueuer installs itself). Without a sink a submitted file
  // is released and stays in the queue directory for the next start.
  static void setSubmitSink(SubmitSink sink);
  // nullptr restores the real writes.
  static void setFileIO(const VTempFileIO* io);
  static std::string queueDirectoryName();
  // Flushes done by submits since start (two per submit when alone, fewer when they overlap).
  static std::uint64_t flushCount();
  static std::string badDirectoryName();

  // The queue journal while it is open (between startCreating and close), else nullptr.
  static VQueueJournal* journal();

  // "TempFilesLogLevel", "QueueJournalSize" and "QueueJournalCheckpointInterval" of the main
  // settings; the journal's take effect at the next start.
  static void getSettings(VSettings& settings);
  static bool setSettings(const VSettings& settings);

  // ---- One file (VTempFile.cpp) ----------------------------------------------------------

  // 0 creates a new "tmp" file with a fresh ID (never one whose "msg" or "tmp" exists); any
  // other ID reopens that "msg" file. nullptr (and a log line) on failure.
  static std::unique_ptr<VTempFile> init(std::uint32_t oldFileID);

  // Append through the 4 KB buffer; the file receives whole 4096-byte pieces and the tail at
  // submit. A failed write is remembered and makes submit fail.
  void writeBuffer(const void* bytes, std::size_t length);
  void writeString(std::string_view text) { writeBuffer(text.data(), text.size()); }
  bool writeFailed() const { return writeFailed_; }
  // Reads back up to `length` bytes from `offset` of the file being composed, whether they
  // are on disk or still in the buffer; fewer at its end or after a read error. Used to copy
  // a message into a new file when a mail filter changes it (VTempFile_ReadBack.cpp).
  std::string readComposed(std::uint64_t offset, std::size_t length);

  // ---- Signing (VTempFile_Signing.cpp) ----------------------------------------------------

  // Writes the signature's placeholder, then `headerBlock`; every byte written after them is
  // the body it covers. submit writes the finished signature over the placeholder before the
  // data is made durable, and fails (storing nothing) when it cannot be made.
  void startSignedText(std::unique_ptr<VMessageSignature> signature, std::string_view headerBlock);
  bool isSigning() const { return signature_ != nullptr; }
  // Hands the placeholder's owner over, with where its placeholder starts: a copy of the
  // file (a mail filter changed the message) keeps results already made (VTempFile_ReadBack).
  std::unique_ptr<VMessageSignature> takeSignature(std::uint64_t& offset);
  // Takes over an owner whose placeholder this file holds at `offset`, once every byte it
  // covers is written: submit fills the placeholder in as for startSignedText.
  void adoptSignature(std::unique_ptr<VMessageSignature> signature, std::uint64_t offset);

  // Writes the tail, makes the data durable (in the queue journal, or by flushing the file),
  // closes, renames "tmp" to "msg" (taking a fresh ID if that name is taken), makes the name
  // durable (the journal's record already stands for it; without, an fsync of the directory)
  // and hands the file to the submit sink. On any failure the file is deleted, the object
  // released and false returned: the bytes are not queued, and replay never brings them back.
  static bool submit(std::unique_ptr<VTempFile> file);
  // For a file the server composed itself: discards it when a write failed, else submits it;
  // the error says which step failed.
  static VStatus submitComposed(std::unique_ptr<VTempFile> file);
  // Opens the "msg" file again after submit (for the enqueuer). Whether a file is open.
  bool reopenSubmitted();
  // Marks the file for deletion and releases it: its "tmp" file disappears.
  static void discard(std::unique_ptr<VTempFile> file);

  // Reads the line at `offset` (RFC 822 unfolding: continuation lines are joined, CR LF
  // removed, tabs read as blanks), keeping at most `maxLength` bytes of it; `offset` moves to
  // the next line. Returns the number of bytes kept; 0 for an empty line (offset advanced)
  // and at the end of the file (offset unchanged).
  std::size_t readHeaderLine(std::uint64_t& offset, std::string& line, std::size_t maxLength);

  std::uint32_t getFileID() const { return fileID_; }
  bool isNewFile() const { return newFile_; }
  // The size of the complete file, or the bytes written so far while composing.
  std::uint64_t getFileSize() const;
  // The open file, now owned by the caller; the object forgets it.
  VFileDescriptor passFileHandle();
  // Closes the file if open; a failing close is reported.
  VStatus closeFile();

 private:
  VTempFile(std::uint32_t fileID, bool newFile, VFileDescriptor file);
  // Writes the buffered bytes at filePosition_; the buffer keeps them.
  void writeBufferedBytes();
  bool refillCache(std::uint64_t offset);
  // The steps of submit up to the directory fsync.
  VStatus commit();
  // Writes the tail and makes the file's data durable; then closes the file.
  VStatus storeData();
  // Writes the tail (once) and fixes the file's size.
  void writeTail();
  // The journal's way after the record is appended: its flush, the rename, no file flush.
  VStatus commitJournaled(VQueueJournal& journal, const VQueueJournal::Ticket& ticket);
  // The way without a journal: the file's data flushed, the rename, the directory flushed.
  VStatus commitWithoutJournal();
  // The renamed file's data and name made durable by flushes of their own.
  VStatus storeRenamedFile();
  VStatus renameToMessage();
  // Makes the new "msg" name durable (flush of the directory, shared when a group flush is
  // set up). On failure the file is removed: its sender is told the message was not taken.
  VStatus storeName();
  // Removes the "msg" file whose name could not be stored, logs `why` and returns it.
  VStatus dropMessage(VStatus why);
  // Puts the finished signature in place of its placeholder (VTempFile_Signing.cpp).
  VStatus finishSignature();

  VFileDescriptor theFile_;
  std::uint32_t fileID_;
  bool newFile_;
  bool deleteFile_ = false;
  bool submitted_ = false;    // the file now has the "msg" name
  bool writeFailed_ = false;  // a write, flush or fsync failed: the bytes are not all stored
  std::array<char, kBufferSize> fileBuffer_{};
  std::size_t inFileBuffer_ = 0;
  std::uint64_t filePosition_ = 0;                // offset of fileBuffer_[0] in the file
  std::uint64_t fileSize_ = 0;                    // 0 while composing
  std::unique_ptr<VMessageSignature> signature_;  // while a signed text is written
  std::uint64_t signatureOffset_ = 0;             // where its placeholder starts
};

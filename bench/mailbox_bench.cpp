// Text mailbox speed: parse of a 10,000-message, 200 MB mailbox, the store rate of 4 KB
// messages, and the expunge of every other message, each with its bytes per second next to
// a plain file copy of the same size on the same disk. A measurement tool, not a test.
//
// Usage: mailbox_bench [directory]   (default: a fresh directory under the temp folder,
// removed afterwards). The mailbox file is read from the page cache when it was just written.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mailbox/VMailbox.h"
#include "mailbox/VMailboxOwner.h"
#include "mailbox/VQueuedMessageSource.h"
#include "mailbox/VUnixMailboxFormat.h"

namespace {

// The parse, flag and expunge runs use kMessages messages; the store run appends kStores messages
// of about kStoreText bytes to an empty file.
constexpr int kMessages = 10000;
constexpr std::size_t kMessageText = 20000;  // 10,000 x 20 KB = 200 MB
constexpr int kStores = 2000;
constexpr std::size_t kStoreText = 4096;

// An owner that accepts everything, with no quota and log level 0, so the figures measure only
// mailbox work; the mailbox info is kept in memory and returned by the next getInfoForMailbox
// after an update.
class BenchOwner : public VMailboxOwner {
 public:
  std::optional<VSettings> getInfoForMailbox(std::string_view) const override { return info_; }
  bool updateInfoForMailbox(std::string_view, const VSettings& info, bool) override {
    info_ = info;
    return true;
  }
  // Pre-increment, so the first validity issued is 2 and each call gives a new value.
  std::uint32_t issueUIDValidity() override { return ++validity_; }
  bool accountEnabled() const override { return true; }
  VStatus canAddMessage(std::int64_t) override { return VStatus::OK(); }
  void sizeModified(std::int64_t) override {}
  int mailboxesLogLevel() const override { return 0; }
  std::string mailboxLogName(std::string_view mailbox) const override {
    return std::string(mailbox);
  }

 private:
  std::optional<VSettings> info_;
  std::uint32_t validity_ = 1;
};

// Serves a message text held in memory, so the store run times the mailbox's writes without a
// source file to read.
class MemoryMessage : public VQueuedMessageSource {
 public:
  explicit MemoryMessage(std::string text) : text_(std::move(text)) {}
  std::string returnPath() const override { return "<bench@example.com>"; }
  std::uint32_t createDate() const override { return 1700000000; }
  std::uint32_t fileID() const override { return 1; }
  std::uint64_t messageSize() const override { return text_.size(); }
  // Copies at most `length` bytes starting at `offset`; an offset at or past the end returns 0
  // bytes.
  VResult<std::size_t> readText(std::uint64_t offset, char* buffer, std::size_t length) override {
    if (offset >= text_.size()) {
      return std::size_t{0};
    }
    const std::size_t n = std::min<std::size_t>(length, text_.size() - offset);
    std::memcpy(buffer, text_.data() + offset, n);
    return n;
  }

 private:
  std::string text_;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double MB(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

// A message text of about `size` bytes in lines of 78 characters.
std::string Text(std::size_t size, int seed) {
  std::string text = "Subject: message " + std::to_string(seed) + "\r\n\r\n";
  // Adds 80-byte lines only while they fit, so the text never exceeds `size`: for size 4096 and
  // seed 7, the 22-byte header plus 50 lines gives 4022 bytes.
  while (text.size() + 80 <= size) {
    // Every line repeats one letter chosen by seed % 26, so neighbouring messages differ.
    text += std::string(78, static_cast<char>('a' + seed % 26)) + "\r\n";
  }
  return text;
}

void WriteMailbox(const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  for (int i = 0; i < kMessages; ++i) {
    messageElement element;
    element.theID = i + 1;
    element.internalDate = 1700000000;
    // Each message gets a separator built from its UID and internal date, with i == 0 passed for
    // the first message only.
    const std::string separator = ComposeUnixSeparator(element, i == 0, "<bench@example.com>");
    const std::string text = Text(kMessageText, i);
    std::fwrite(separator.data(), 1, separator.size(), out);
    std::fwrite(text.data(), 1, text.size(), out);
  }
  std::fflush(out);
  ::fsync(fileno(out));
  std::fclose(out);
}

// Copies a file in 64 KB slices and flushes it: the yardstick for the other figures.
double CopySeconds(const std::string& from, const std::string& to) {
  // The timing includes opening both files and the final fsync, not only the read and write loop.
  const auto start = std::chrono::steady_clock::now();
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> buffer(65536);
  ssize_t got = 0;
  while ((got = ::read(in, buffer.data(), buffer.size())) > 0) {
    if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) {
      break;
    }
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
  return Seconds(start);
}

// Any open failure ends the program with the status text, so callers always get a mailbox.
std::unique_ptr<VMailbox> Open(BenchOwner& owner, const std::string& path) {
  VResult<std::unique_ptr<VMailbox>> opened = VMailbox::Open("INBOX", owner, path);
  if (!opened.ok()) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), opened.status().text().c_str());
    std::exit(1);
  }
  return std::move(opened.value());
}

void Report(const char* what, double seconds, double bytes, double copyRate) {
  // The last column divides by the copy rate: a value above 1 means faster than copying the file.
  const double rate = bytes / seconds;
  std::printf("%-34s %8.3f s  %9.1f MB/s  (%.2f x plain copy)\n", what, seconds, MB(rate),
              rate / copyRate);
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory;
  bool removeAfter = false;
  if (argc > 1) {
    directory = argv[1];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "mailbox-bench-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    directory = pattern;
    removeAfter = true;
  }
  const std::string path = directory + "/INBOX.mbox";
  WriteMailbox(path);
  const double size = static_cast<double>(std::filesystem::file_size(path));
  const double copy = CopySeconds(path, directory + "/copy");
  std::filesystem::remove(directory + "/copy");
  // This copy rate is the divisor of every Report line below.
  const double copyRate = size / copy;
  std::printf("mailbox: %d messages, %.1f MB\n", kMessages, MB(size));
  std::printf("%-34s %8.3f s  %9.1f MB/s\n", "plain file copy", copy, MB(copyRate));

  BenchOwner owner;
  {
    std::unique_ptr<VMailbox> mailbox = Open(owner, path);
    auto start = std::chrono::steady_clock::now();
    // Opening is outside the timed span; only createView counts as the parse.
    mailboxView* view = mailbox->createView(false);
    const double parse = Seconds(start);
    Report("parse", parse, size, copyRate);

    // Each change rewrites the flag field and the mod-sequence field of one separator.
    std::vector<std::int32_t> uids;
    // The UIDs are collected before the clock starts, so the timed loop holds only the changes.
    for (const messageView& entry : view->seenMessages) {
      uids.push_back(entry.theID);
    }
    VMailbox::VFlagChange change;
    change.flags = kSeen;
    change.keywords = {"$Junk"};
    change.operation = 1;
    start = std::chrono::steady_clock::now();
    for (const std::int32_t uid : uids) {
      // One call per UID with a one-element span, so the rate is per single-message change, not a
      // batch.
      mailbox->changeMessageFlags(change, std::span(&uid, 1), view);
    }
    const double flags = Seconds(start);
    std::printf("%-34s %8.3f s  %9.0f changes/s\n", "flag and keyword change, each", flags,
                static_cast<double>(uids.size()) / flags);

    // Marks indices 0, 2, 4 and so on, half of the 10,000 messages, by setting kMarkedDeleted
    // directly in the view's flags.
    for (std::size_t i = 0; i < view->seenMessages.size(); i += 2) {
      view->seenMessages[i].flags |= kMarkedDeleted;
    }
    start = std::chrono::steady_clock::now();
    VStatus removed = mailbox->deleteMarkedMessages(*view);
    const double expunge = Seconds(start);
    if (!removed.ok()) {
      std::fprintf(stderr, "expunge failed: %s\n", removed.text().c_str());
      return 1;
    }
    // The whole original size counts as the bytes, matching the label's "bytes read", even though
    // half the messages are kept.
    Report("expunge every other (bytes read)", expunge, size, copyRate);
    // The view is released inside the block, before the mailbox is destroyed at its end.
    mailbox->releaseView(view);
  }

  // The large mailbox is replaced by an empty file, so the store run starts from zero messages.
  std::filesystem::remove(path);
  {
    std::FILE* empty = std::fopen(path.c_str(), "wb");
    std::fclose(empty);
  }
  {
    // A fresh owner holds no mailbox info from the first run, since BenchOwner keeps whatever the
    // last update stored.
    BenchOwner storeOwner;
    std::unique_ptr<VMailbox> mailbox = Open(storeOwner, path);
    const std::string text = Text(kStoreText, 7);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kStores; ++i) {
      MemoryMessage message(text);
      VStatus stored = mailbox->storeMessage(message, "Return-Path: <bench@example.com>\r\n");
      // Any failed store ends the program with its status text, so the timing covers only
      // successful stores.
      if (!stored.ok()) {
        std::fprintf(stderr, "store failed: %s\n", stored.text().c_str());
        return 1;
      }
    }
    const double store = Seconds(start);
    // The file's size after all stores is the byte count for the write rate.
    const double stored = static_cast<double>(std::filesystem::file_size(path));
    std::printf("%-34s %8.3f s  %9.1f messages/s\n", "store of 4 KB messages (fsync each)", store,
                kStores / store);
    Report("store (bytes written)", store, stored, copyRate);
  }
  // Only a directory this program created is removed; a directory given on the command line is
  // left in place.
  if (removeAfter) {
    std::filesystem::remove_all(directory);
  }
  return 0;
}

#include "admin/VBackup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/VTarArchive.h"
#include "core/VFileDescriptor.h"
#include "mailbox/VUnixMailbox.h"
#include "tests/support/VTempBase.h"

namespace {

constexpr const char* tInbox = "Accounts/b1.macnt/INBOX.mbox";
const std::string tStored =
    "From a@client.test Mon Mar  3 10:00:00 2025\r\nSubject: first\r\n\r\nthe first text\r\n";
// A store writes the separator and the header lines it adds apart from the message's text.
const std::string tHead =
    "\r\nFrom load@client.test Mon Mar  3 10:00:01 2025\r\nReturn-Path: <load@client.test>\r\n"
    "X-Real-To: b1@mail.zelmora.test\r\n";
const std::string tText = "Subject: second\r\n\r\nthe second text\r\n";

void Append(const std::string& path, const std::string& bytes) {
  VFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// One step of a store beside the backup, on the files as VUnixMailbox_Store.cpp leaves them.
struct VStoreStep {
  const char* name;
  std::function<void(const VTempBase&)> run;
};

const VStoreStep kMark{"marked", [](const VTempBase& base) {
                         base.write(VUnixMailbox::StoreMarkerName(tInbox),
                                    std::to_string(tStored.size()));
                       }};
const VStoreStep kHead{"headed", [](const VTempBase& base) { Append(base.file(tInbox), tHead); }};
const VStoreStep kText{"written", [](const VTempBase& base) { Append(base.file(tInbox), tText); }};
const VStoreStep kCut{
    "cut back", [](const VTempBase& base) {
      ASSERT_EQ(::truncate(base.file(tInbox).c_str(), static_cast<off_t>(tStored.size())), 0);
    }};
const VStoreStep kUnmark{
    "unmarked", [](const VTempBase& base) {
      std::filesystem::remove(base.file(VUnixMailbox::StoreMarkerName(tInbox)));
    }};

// Placements of `steps` store steps on the slots 0..slots, in order: slot 0 is before the
// backup, slot i its i-th step, the last slot after it.
std::vector<std::vector<int>> Placements(std::size_t steps, int slots) {
  std::vector<std::vector<int>> all;
  std::vector<int> placement(steps, 0);
  while (true) {
    all.push_back(placement);
    std::size_t i = steps;
    while (i > 0 && placement[i - 1] == slots) {
      --i;
    }
    if (i == 0) {
      return all;
    }
    const int next = placement[i - 1] + 1;
    for (std::size_t j = i - 1; j < steps; ++j) {
      placement[j] = next;
    }
  }
}

// The files an archive holds, by name.
std::map<std::string, std::string> ArchivedFiles(const std::string& archive) {
  std::ifstream in(archive, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::string> files;
  for (std::size_t at = 0; at + kTarBlockSize <= bytes.size();) {
    VResult<std::optional<VTarEntry>> entry =
        ParseTarHeader(std::string_view(bytes).substr(at, kTarBlockSize));
    EXPECT_TRUE(entry.ok()) << entry.status().text();
    if (!entry.ok() || !entry.value()) {
      break;
    }
    at += kTarBlockSize;
    if (entry.value()->type == VTarType::kFile) {
      files[entry.value()->name] = bytes.substr(at, entry.value()->size);
    }
    at += entry.value()->size + TarPadding(entry.value()->size);
  }
  return files;
}

// Every interleaving of a store with the copy of its mailbox: the archive holds the mailbox as
// it was while no store was under way, and no store marker (a restored mailbox is whole
// before the server first opens it, and a partial store is never restored, with or without
// its marker). On a coarse clock the mailbox's modification time does not move.
TEST(VBackupTest, AStoreBesideTheCopyIsArchivedWholeOrNotAtAll) {
  struct Case {
    const char* what;
    std::vector<VStoreStep> steps;
    std::set<std::string> whole;  // what the mailbox holds while no store is under way
    bool coarseClock;
  };
  const Case cases[] = {
      {"a store", {kMark, kHead, kText, kUnmark}, {tStored, tStored + tHead + tText}, false},
      {"a store cut back after a failure, on a coarse clock",
       {kMark, kHead, kCut, kUnmark},
       {tStored},
       true},
  };
  VTempBase archives;
  int run = 0;
  auto backUp = [&](const VTempBase& base, const VBackupStepHook& hook) {
    const std::string archive = archives.file("backup-" + std::to_string(++run) + ".tar");
    const VStatus written = WriteBackup(base.string(), archive, hook);
    EXPECT_TRUE(written.ok()) << written.text();
    std::map<std::string, std::string> files = ArchivedFiles(archive);
    std::filesystem::remove(archive);
    return files;
  };
  // Slot 0 is before the backup, slot i its i-th step, the last one after it. The slots
  // cover one try of the copy; the states a try can start from come from the steps placed
  // before the backup.
  int copySteps = 0;
  const VTempBase base;
  base.write(tInbox, tStored);
  EXPECT_EQ(backUp(base, [&](std::string_view) { ++copySteps; })[tInbox], tStored);
  ASSERT_GT(copySteps, 0);
  for (const Case& c : cases) {
    std::vector<std::string> failures;
    for (const std::vector<int>& placement : Placements(c.steps.size(), copySteps + 1)) {
      base.write(tInbox, tStored);
      std::filesystem::remove(base.file(VUnixMailbox::StoreMarkerName(tInbox)));
      struct stat written {};
      ASSERT_EQ(::stat(base.file(tInbox).c_str(), &written), 0);
      std::vector<std::string> seen;  // the backup's steps as they came
      std::size_t done = 0;
      auto runUntil = [&](int slot) {
        for (; done < c.steps.size() && placement[done] <= slot; ++done) {
          c.steps[done].run(base);
          if (c.coarseClock) {
            const struct timespec times[2] = {written.st_atim, written.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, base.file(tInbox).c_str(), times, 0), 0);
          }
        }
      };
      runUntil(0);
      std::map<std::string, std::string> archived = backUp(base, [&](std::string_view step) {
        seen.emplace_back(step);
        runUntil(static_cast<int>(seen.size()));
      });
      runUntil(copySteps + 1);

      const bool marker = archived.contains(VUnixMailbox::StoreMarkerName(tInbox));
      if (!c.whole.contains(archived[tInbox]) || marker) {
        std::string when;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
          const auto slot = static_cast<std::size_t>(placement[i]);
          when += std::string(c.steps[i].name) + " " +
                  (slot == 0             ? "before the backup"
                   : slot <= seen.size() ? "at \"" + seen[slot - 1] + "\" #" + std::to_string(slot)
                                         : "after the backup") +
                  "; ";
        }
        failures.push_back(when + "archived " + std::to_string(archived[tInbox].size()) + " bytes" +
                           (marker ? " with a store marker" : " without a marker"));
      }
    }
    EXPECT_TRUE(failures.empty()) << c.what << ": " << failures.size() << " interleavings:\n"
                                  << [&] {
                                       std::string all;
                                       for (const std::string& f : failures) {
                                         all += f + "\n";
                                       }
                                       return all;
                                     }();
  }
}

}  // namespace

#include "core/VFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VFileDescriptor.h"
#include "core/VSettings.h"
#include "tests/support/VTempBase.h"

namespace {

mode_t PermissionsOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> Listing(const VTempBase& base) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(base.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets a restrictive umask for one test, so permissions are seen to be set explicitly.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

TEST(VFilesTest, WriteFileAtomicallyReplacesWithFinalContentAndPermissions) {
  VTempBase base;
  const ScopedUmask mask(077);
  const std::string path = base.file("Main.settings");

  ASSERT_TRUE(WriteFileAtomically(path, "first").ok());
  EXPECT_EQ(base.read("Main.settings"), "first");
  EXPECT_EQ(PermissionsOf(path), kFilePermissions);

  ASSERT_TRUE(WriteFileAtomically(path, std::string(100000, 'x')).ok());
  EXPECT_EQ(base.read("Main.settings"), std::string(100000, 'x'));
  EXPECT_EQ(Listing(base), std::vector<std::string>{"Main.settings"});  // no temporary left
}

TEST(VFilesTest, FailedAtomicWriteLeavesTheFolderAsItWas) {
  VTempBase base;
  base.write("Target/inside", "keep");
  // Renaming a file over a folder fails after the temporary file was written.
  VStatus overFolder = WriteFileAtomically(base.file("Target"), "new");
  EXPECT_FALSE(overFolder.ok());
  EXPECT_EQ(base.read("Target/inside"), "keep");
  EXPECT_EQ(Listing(base), std::vector<std::string>{"Target"});

  VStatus missingFolder = WriteFileAtomically(base.file("Missing/file"), "new");
  EXPECT_FALSE(missingFolder.ok());
  EXPECT_FALSE(base.exists("Missing"));
}

TEST(VFilesTest, SettingsFilesRoundTripAndRejectWhatIsNotADictionary) {
  VTempBase base;
  VSettings settings;
  settings.addInt(3, "LogLevel");
  settings.addString("mail.example.test", "DomainName");
  settings.addArray({"a", "b"}, "List");
  ASSERT_TRUE(WriteSettingsFile(base.file("Main.settings"), settings).ok());
  std::optional<VSettings> read = ReadSettingsFile(base.file("Main.settings"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, settings);

  base.write("Array.settings", "( a, b )");
  base.write("Broken.settings", "{\n a = b;\n c = ;\n}");
  base.write("Empty.settings", "");
  base.write("Folder.settings/x", "");
  EXPECT_FALSE(ReadSettingsFile(base.file("Array.settings")).has_value());
  EXPECT_FALSE(ReadSettingsFile(base.file("Broken.settings")).has_value());
  EXPECT_FALSE(ReadSettingsFile(base.file("Missing.settings")).has_value());
  EXPECT_FALSE(ReadSettingsFile(base.file("Folder.settings")).has_value());
  ASSERT_TRUE(ReadSettingsFile(base.file("Empty.settings")).has_value());
  EXPECT_TRUE(ReadSettingsFile(base.file("Empty.settings"))->empty());

  VResult<VSettings> broken = LoadSettingsFile(base.file("Broken.settings"));
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.status().text().find("line 3"), std::string::npos) << broken.status().text();
  // A file that cannot be read says which and why.
  VResult<VSettings> folder = LoadSettingsFile(base.file("Folder.settings"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.status().text(), "'" + base.file("Folder.settings") + "' is not a regular file");
}

TEST(VFilesTest, LoadWholeFileNamesThePathAndTheReason) {
  VTempBase base;
  base.write("small", "12345");
  base.write("folder/x", "");
  ASSERT_TRUE(LoadWholeFile(base.file("small"), 5).ok());
  EXPECT_EQ(LoadWholeFile(base.file("small"), 5).value(), "12345");
  struct Case {
    std::string path;
    std::size_t maxSize;
    std::string error;
  };
  const Case cases[] = {
      {base.file("missing"), 100,
       "cannot open '" + base.file("missing") + "': " + std::strerror(ENOENT)},
      {base.file("folder"), 100, "'" + base.file("folder") + "' is not a regular file"},
      {base.file("small"), 4, "'" + base.file("small") + "' is larger than 4 bytes"},
  };
  for (const Case& c : cases) {
    const VResult<std::string> loaded = LoadWholeFile(c.path, c.maxSize);
    ASSERT_FALSE(loaded.ok()) << c.path;
    EXPECT_EQ(loaded.status().text(), c.error);
    EXPECT_FALSE(ReadWholeFile(c.path, c.maxSize).has_value()) << c.path;
  }
}

TEST(VFilesTest, CheckAndCreateDirectoryCreatesOneLevelOnly) {
  VTempBase base;
  const ScopedUmask mask(077);
  base.write("file", "x");
  EXPECT_TRUE(CheckAndCreateDirectory(base.string()));
  EXPECT_TRUE(CheckAndCreateDirectory(base.file("Queue")));
  EXPECT_TRUE(IsDirectory(base.file("Queue")));
  EXPECT_EQ(PermissionsOf(base.file("Queue")), kFolderPermissions);
  EXPECT_FALSE(CheckAndCreateDirectory(base.file("file")));
  EXPECT_FALSE(base.exists("a"));
}

// A tree made by an older version: group and other bits go, owner bits stay, a symbolic
// link and what it points to are left alone, and the walk stops at its limits.
TEST(VFilesTest, TightenPermissionsTakesGroupAndOtherRightsAway) {
  VTempBase base;
  VTempBase outside;
  outside.write("elsewhere", "x");
  ::chmod(outside.file("elsewhere").c_str(), 0664);
  ASSERT_EQ(::mkdir(base.file("Accounts").c_str(), 0775), 0);
  ASSERT_EQ(::mkdir(base.file("Accounts/a.macnt").c_str(), 0770), 0);
  base.write("Accounts/a.macnt/INBOX.mbox", "mail");
  base.write("Settings.rights", "rights");
  base.write("kept", "x");
  ::chmod(base.file("Accounts").c_str(), 0775);
  ::chmod(base.file("Accounts/a.macnt/INBOX.mbox").c_str(), 0664);
  ::chmod(base.file("Settings.rights").c_str(), 0660);
  ::chmod(base.file("kept").c_str(), 0600);
  ASSERT_EQ(::symlink(outside.file("elsewhere").c_str(), base.file("link").c_str()), 0);

  const VPermissionsWalk walk = TightenPermissions(base.string());
  EXPECT_TRUE(walk.complete);
  EXPECT_EQ(walk.visited, 6u);
  EXPECT_EQ(walk.tightened, 4u);  // Accounts, a.macnt, INBOX.mbox, Settings.rights
  EXPECT_EQ(walk.failed, 0u);
  EXPECT_EQ(PermissionsOf(base.file("Accounts")), 0700u);
  EXPECT_EQ(PermissionsOf(base.file("Accounts/a.macnt")), 0700u);
  EXPECT_EQ(PermissionsOf(base.file("Accounts/a.macnt/INBOX.mbox")), 0600u);
  EXPECT_EQ(PermissionsOf(base.file("Settings.rights")), 0600u);
  EXPECT_EQ(PermissionsOf(base.file("kept")), 0600u);
  EXPECT_EQ(PermissionsOf(outside.file("elsewhere")), 0664u);

  ::chmod(base.file("Settings.rights").c_str(), 0660);
  ::chmod(base.file("Accounts/a.macnt").c_str(), 0770);
  const VPermissionsWalk shallow = TightenPermissions(base.string(), 100, 1);
  EXPECT_FALSE(shallow.complete);
  EXPECT_EQ(PermissionsOf(base.file("Settings.rights")), 0600u);
  EXPECT_EQ(PermissionsOf(base.file("Accounts/a.macnt")), 0770u);  // below the depth limit
  const VPermissionsWalk limited = TightenPermissions(base.string(), 1, 8);
  EXPECT_FALSE(limited.complete);
  EXPECT_EQ(limited.visited, 1u);
}

TEST(VFilesTest, CheckAndCreateDirectoryTellsWhichAndWhy) {
  VTempBase base;
  base.write("file", "x");
  struct Case {
    std::string path;
    std::string console;
  };
  const Case cases[] = {
      {base.file("file"), "'" + base.file("file") + "' is not a directory\n"},
      {base.file("a/b"), "Failed to create the '" + base.file("a/b") +
                             "' directory: " + std::strerror(ENOENT) + "\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream console;
    std::streambuf* const previous = std::cerr.rdbuf(console.rdbuf());
    const bool created = CheckAndCreateDirectory(c.path);
    std::cerr.rdbuf(previous);
    EXPECT_FALSE(created) << c.path;
    EXPECT_EQ(console.str(), c.console);
  }
}

TEST(VFilesTest, IsDirectoryEmptyCountsEveryEntry) {
  VTempBase base;
  EXPECT_TRUE(IsDirectoryEmpty(base.string()));
  EXPECT_TRUE(IsDirectoryEmpty(base.file("missing")));
  base.write(".hidden", "");
  EXPECT_FALSE(IsDirectoryEmpty(base.string()));
}

TEST(VFilesTest, PathChecksRejectEscapes) {
  struct Case {
    const char* path;
    bool component;
    bool relative;
  };
  const Case cases[] = {
      {"INBOX", true, true},  {"a.b", true, true},      {"...", true, true},
      {"", false, false},     {".", false, false},      {"..", false, false},
      {"a/b", false, true},   {"a/../b", false, false}, {"/etc/passwd", false, false},
      {"a//b", false, false}, {"a/", false, false},     {"a\\b", false, false},
      {"./a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSafePathComponent(c.path), c.component) << c.path;
    EXPECT_EQ(IsSafeRelativePath(c.path), c.relative) << c.path;
  }
  EXPECT_FALSE(IsSafePathComponent(std::string("a\0b", 3)));

  EXPECT_TRUE(IsPathWithin("/base", "/base/Settings/Main.settings"));
  EXPECT_TRUE(IsPathWithin("/base/", "/base/x/../y"));
  EXPECT_TRUE(IsPathWithin("/base", "/base"));
  EXPECT_FALSE(IsPathWithin("/base", "/base/../etc/passwd"));
  EXPECT_FALSE(IsPathWithin("/base", "/basement/x"));
  EXPECT_FALSE(IsPathWithin("/base", "relative/x"));
}

TEST(VFileDescriptorTest, ClosesExactlyOnceAndMovesOwnership) {
  VTempBase base;
  base.write("f", "x");
  const int raw = ::open(base.file("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    VFileDescriptor first(raw);
    VFileDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    VFileDescriptor third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when the last owner went away

  VFileDescriptor explicitClose(::open(base.file("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(explicitClose.valid());
  EXPECT_TRUE(explicitClose.close().ok());
  EXPECT_FALSE(explicitClose.valid());
  EXPECT_TRUE(explicitClose.close().ok());  // closing an empty one is harmless
}

}  // namespace

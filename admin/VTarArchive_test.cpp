/*
 * Round-trips headers through TarHeader and ParseTarHeader and checks the padding rule. It then
 * checks that TarHeader refuses unsafe names and that ParseTarHeader refuses damaged or unsafe
 * headers. For some of these headers the checksum is recomputed, so that only the content is
 * wrong.
 */
#include "admin/VTarArchive.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(VTarArchiveTest, HeadersReadBackAsWritten) {
  // With "/bob.macnt" the name is 138 characters, past the 100-byte name field, so the header must
  // use the prefix field.
  const std::string longFolder = "Domains/" + std::string(120, 'd');
  // Covers a directory of size 0, files with bytes and a zero-size file. Modes stay within 0777,
  // the bits ParseTarHeader keeps.
  const VTarEntry entries[] = {
      {"Queue", VTarType::kDirectory, 0, 0770},
      {"Accounts/postmaster.macnt/INBOX.mbox", VTarType::kFile, 12345, 0660},
      {"Accounts/.INBOX.mbox.store", VTarType::kFile, 7, 0600},
      {longFolder + "/bob.macnt", VTarType::kDirectory, 0, 0700},  // needs the prefix field
      {"Queue/10001.msg", VTarType::kFile, 0, 0660},
  };
  for (const VTarEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    VResult<std::string> header = TarHeader(entry);
    ASSERT_TRUE(header.ok()) << header.status().text();
    ASSERT_EQ(header.value().size(), kTarBlockSize);
    VResult<std::optional<VTarEntry>> parsed = ParseTarHeader(header.value());
    ASSERT_TRUE(parsed.ok()) << parsed.status().text();
    ASSERT_TRUE(parsed.value().has_value());
    EXPECT_EQ(parsed.value()->name, entry.name);
    EXPECT_EQ(parsed.value()->type, entry.type);
    EXPECT_EQ(parsed.value()->size, entry.size);
    EXPECT_EQ(parsed.value()->mode, entry.mode);
  }
  VResult<std::optional<VTarEntry>> end = ParseTarHeader(std::string(kTarBlockSize, '\0'));
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
  EXPECT_EQ(TarPadding(0), 0u);
  EXPECT_EQ(TarPadding(1), 511u);
  EXPECT_EQ(TarPadding(512), 0u);
}

// A restore writes what the archive names under the base directory: a name that leads out of
// it, or a header that is not one, stops the restore.
TEST(VTarArchiveTest, UnsafeNamesAndDamagedHeadersAreRefused) {
  // Each is absolute, has a "..", "." or empty part, or is empty.
  for (const char* name : {"/etc/passwd", "../outside", "Accounts/../../x", "a//b", "./x", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsSafeArchiveName(name));
    EXPECT_FALSE(TarHeader({name, VTarType::kFile, 1, 0600}).ok());
  }
  // 300 characters cannot be split into a prefix of at most 155 and a name of at most 100.
  EXPECT_FALSE(TarHeader({std::string(300, 'x'), VTarType::kFile, 1, 0600}).ok());

  VResult<std::string> good = TarHeader({"Settings/Main.settings", VTarType::kFile, 10, 0600});
  ASSERT_TRUE(good.ok());
  struct Damage {
    const char* what;
    std::size_t at;
    std::string bytes;
  };
  const Damage damages[] = {
      {"changed name, old checksum", 0, "X"},
      {"name made to climb out, checksum fixed", 0, "../../etc/x"},
      {"symbolic link type", 156, "2"},
      {"not ustar", 257, "gnutar"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string block = good.value();
    block.replace(damage.at, damage.bytes.size(), damage.bytes);
    // The climbing name and the symbolic-link type get a valid checksum, so the refusal must come
    // from the name or type check. The other two damages keep the stale checksum.
    if (std::string(damage.what).find("checksum fixed") != std::string::npos || damage.at == 156) {
      // Recompute the checksum so that only the content is wrong.
      unsigned sum = 0;
      for (std::size_t i = 0; i < kTarBlockSize; ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
      }
      char text[8];
      std::snprintf(text, sizeof text, "%06o", sum);
      block.replace(148, 6, text, 6);
    }
    EXPECT_FALSE(ParseTarHeader(block).ok());
  }
  // A 100-byte piece is shorter than a block.
  EXPECT_FALSE(ParseTarHeader(good.value().substr(0, 100)).ok());
}

}  // namespace

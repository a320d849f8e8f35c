// The zip reader: stored and deflated entries found through the central directory, the first
// *.xml entry taken, and the archives refused before they cost anything: zip bombs (declared
// large, packed too densely, or lying about their size), encryption, other methods, damage.
// Gzip bombs are refused by the same cap.

#include "mailauth/VZipArchive.h"

#include <zlib.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "mailauth/VGzip.h"

namespace {

void Put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

// Raw deflate of `copies` times `piece`, streamed: a bomb's data without its unpacked size
// ever held in memory.
std::string Deflated(std::string_view piece, std::size_t copies) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out;
  char buffer[65536];
  for (std::size_t copy = 0; copy < copies; ++copy) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(piece.size());
    const int flush = copy + 1 == copies ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

struct ZipEntry {
  std::string name;
  std::string packed;
  std::uint16_t method = 8;
  std::uint32_t size = 0;  // as declared
  std::uint32_t crc = 0;
  std::uint16_t flags = 0;
};

ZipEntry Entry(std::string name, std::string_view data, bool deflate = true) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.packed = deflate ? Deflated(data, 1) : std::string(data);
  entry.method = deflate ? 8 : 0;
  entry.size = static_cast<std::uint32_t>(data.size());
  entry.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return entry;
}

std::string Zip(const std::vector<ZipEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    const auto offset = static_cast<std::uint32_t>(archive.size());
    for (std::string* out : {&archive, &directory}) {
      const bool central = out == &directory;
      Put32(*out, central ? 0x02014b50 : 0x04034b50);
      if (central) {
        Put16(*out, 20);  // made by
      }
      Put16(*out, 20);
      Put16(*out, entry.flags);
      Put16(*out, entry.method);
      Put32(*out, 0);  // time and date
      Put32(*out, entry.crc);
      Put32(*out, static_cast<std::uint32_t>(entry.packed.size()));
      Put32(*out, entry.size);
      Put16(*out, static_cast<std::uint32_t>(entry.name.size()));
      Put16(*out, 0);  // extra field
      if (central) {
        Put16(*out, 0);  // comment
        Put16(*out, 0);  // disk
        Put16(*out, 0);
        Put32(*out, 0);
        Put32(*out, offset);
      }
      *out += entry.name;
    }
    archive += entry.packed;
  }
  const auto start = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  Put32(archive, 0x06054b50);
  Put32(archive, 0);
  Put16(archive, static_cast<std::uint32_t>(entries.size()));
  Put16(archive, static_cast<std::uint32_t>(entries.size()));
  Put32(archive, static_cast<std::uint32_t>(directory.size()));
  Put32(archive, start);
  Put16(archive, 0);
  return archive;
}

constexpr std::size_t kMax = 16 * 1024 * 1024;
const std::string kXML = "<feedback><report_metadata/></feedback>\n";

TEST(VZipArchiveTest, ReadsTheFirstXMLEntry) {
  const struct {
    const char* name;
    std::string archive;
  } cases[] = {
      {"deflated", Zip({Entry("google.com!example.org!1797033600!1797119999.xml", kXML)})},
      {"stored", Zip({Entry("report.XML", kXML, false)})},
      {"after another entry", Zip({Entry("readme.txt", "not this"), Entry("dir/report.xml", kXML),
                                   Entry("second.xml", "nor this")})},
  };
  for (const auto& c : cases) {
    VResult<std::string> entry = VZipArchive::FirstEntry(c.archive, ".xml", kMax);
    ASSERT_TRUE(entry.ok()) << c.name << ": " << entry.status().text();
    EXPECT_EQ(entry.value(), kXML) << c.name;
  }
  // A comment after the end record is allowed.
  std::string commented = Zip({Entry("r.xml", kXML)});
  commented[commented.size() - 2] = 5;
  commented += "hello";
  EXPECT_EQ(VZipArchive::FirstEntry(commented, ".xml", kMax).value(), kXML);
}

TEST(VZipArchiveTest, RefusesBombsBeforeUnpackingThem) {
  // 100 MB of zeros packs into about 100 kB.
  const std::string zeros(1024 * 1024, '\0');
  const std::string bomb = Deflated(zeros, 100);
  ASSERT_LT(bomb.size(), 200u * 1024);
  ZipEntry declared{"bomb.xml", bomb, 8, 100u * 1024 * 1024, 0, 0};
  // 10 MB in about 10 kB: under the cap, but packed as no report is.
  ZipEntry dense{"bomb.xml", Deflated(zeros, 10), 8, 10u * 1024 * 1024, 0, 0};
  ZipEntry lying{"bomb.xml", bomb, 8, 4000, 0, 0};  // declares little, unpacks to 100 MB
  const struct {
    const char* name;
    ZipEntry entry;
    const char* error;
  } cases[] = {
      {"declared size", declared, "more than"},
      {"ratio", dense, "too densely"},
      {"size lie", lying, "unpacks to more than 4000"},
  };
  for (const auto& c : cases) {
    VResult<std::string> entry = VZipArchive::FirstEntry(Zip({c.entry}), ".xml", kMax);
    ASSERT_FALSE(entry.ok()) << c.name;
    EXPECT_NE(entry.status().text().find(c.error), std::string::npos)
        << c.name << ": " << entry.status().text();
  }
  // The same bomb gzipped is cut off at the cap.
  const std::string gzipBomb = GzipCompress(std::string(32 * 1024 * 1024, '\0'));
  VResult<std::string> gunzipped = GzipDecompress(gzipBomb, kMax);
  ASSERT_FALSE(gunzipped.ok());
  EXPECT_NE(gunzipped.status().text().find("unpacks to more than"), std::string::npos);
}

TEST(VZipArchiveTest, RefusesWhatItCannotRead) {
  ZipEntry encrypted = Entry("r.xml", kXML);
  encrypted.flags = 1;
  ZipEntry bzip2 = Entry("r.xml", kXML);
  bzip2.method = 12;
  ZipEntry badCRC = Entry("r.xml", kXML);
  badCRC.crc ^= 1;
  ZipEntry storedSizes = Entry("r.xml", kXML, false);
  storedSizes.size += 1;
  ZipEntry zip64 = Entry("r.xml", kXML);
  zip64.size = 0xffffffff;
  const std::string good = Zip({Entry("r.xml", kXML)});
  std::string badOffset = good;
  badOffset[badOffset.size() - 3] = 0x7f;  // the directory's offset, far past the end
  const struct {
    const char* name;
    std::string archive;
    const char* error;
  } cases[] = {
      {"not a zip", "PK\x03\x04 and nothing else", "no end of central directory"},
      {"empty", "", "no end of central directory"},
      {"no xml entry", Zip({Entry("report.json", kXML)}), "no *.xml entry"},
      {"encrypted", Zip({encrypted}), "encrypted"},
      {"other method", Zip({bzip2}), "method 12"},
      {"crc", Zip({badCRC}), "CRC"},
      {"stored sizes differ", Zip({storedSizes}), "sizes differ"},
      {"zip64", Zip({zip64}), "zip64"},
      {"directory outside", badOffset, "outside"},
      {"cut short", good.substr(0, 20) + good.substr(good.size() - 60), ""},
  };
  for (const auto& c : cases) {
    VResult<std::string> entry = VZipArchive::FirstEntry(c.archive, ".xml", kMax);
    ASSERT_FALSE(entry.ok()) << c.name;
    EXPECT_NE(entry.status().text().find(c.error), std::string::npos)
        << c.name << ": " << entry.status().text();
  }
}

}  // namespace

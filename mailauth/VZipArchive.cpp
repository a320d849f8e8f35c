// Reading one entry of a zip archive: the end record, the central directory, the entry's
// local header, then its data stored or inflated through zlib.

#include "mailauth/VZipArchive.h"

#include <zlib.h>

#include <cstdint>
#include <optional>

#include "core/VUtilities_Text.h"
#include "mailauth/VGzip.h"

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCommentMax = 0xffff;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint32_t kZip64Marker = 0xffffffff;

// Little-endian fields at an offset the caller has checked.
std::uint16_t Read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t Read32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(Read16(bytes, at)) |
         static_cast<std::uint32_t>(Read16(bytes, at + 2)) << 16;
}

// What the central directory says of one entry.
struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t packedSize = 0;
  std::uint32_t size = 0;
  std::uint32_t localOffset = 0;
};

// The offset of the end record: searched backwards, since a comment may follow it.
std::optional<std::size_t> EndRecord(std::string_view archive) {
  if (archive.size() < kEndSize) {
    return std::nullopt;
  }
  const std::size_t lowest =
      archive.size() - kEndSize > kCommentMax ? archive.size() - kEndSize - kCommentMax : 0;
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
    if (Read32(archive, at) == kEndSignature &&
        at + kEndSize + Read16(archive, at + 20) == archive.size()) {
      return at;
    }
  }
  return std::nullopt;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualStringsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

VResult<Entry> FindEntry(std::string_view archive, std::string_view suffix) {
  const std::optional<std::size_t> end = EndRecord(archive);
  if (!end) {
    return VStatus::Error("zip: no end of central directory");
  }
  const std::size_t count = Read16(archive, *end + 10);
  const std::size_t directorySize = Read32(archive, *end + 12);
  std::size_t at = Read32(archive, *end + 16);
  if (at > *end || directorySize > *end - at) {
    return VStatus::Error("zip: the central directory lies outside the archive");
  }
  for (std::size_t index = 0; index < count; ++index) {
    if (*end - at < kCentralSize || Read32(archive, at) != kCentralSignature) {
      return VStatus::Error("zip: damaged central directory");
    }
    const std::size_t nameLength = Read16(archive, at + 28);
    const std::size_t rest = nameLength + Read16(archive, at + 30) + Read16(archive, at + 32);
    if (*end - at - kCentralSize < rest) {
      return VStatus::Error("zip: damaged central directory");
    }
    Entry entry;
    entry.name = std::string(archive.substr(at + kCentralSize, nameLength));
    if (EndsWithNoCase(entry.name, suffix)) {
      entry.flags = Read16(archive, at + 8);
      entry.method = Read16(archive, at + 10);
      entry.crc = Read32(archive, at + 16);
      entry.packedSize = Read32(archive, at + 20);
      entry.size = Read32(archive, at + 24);
      entry.localOffset = Read32(archive, at + 42);
      return entry;
    }
    at += kCentralSize + rest;
  }
  return VStatus::Error("zip: no *" + std::string(suffix) + " entry");
}

// The entry's packed data, after its local header.
VResult<std::string_view> PackedData(std::string_view archive, const Entry& entry) {
  const std::size_t at = entry.localOffset;
  if (at > archive.size() || archive.size() - at < kLocalSize ||
      Read32(archive, at) != kLocalSignature) {
    return VStatus::Error("zip: damaged local header");
  }
  const std::size_t start = at + kLocalSize + Read16(archive, at + 26) + Read16(archive, at + 28);
  if (start > archive.size() || archive.size() - start < entry.packedSize) {
    return VStatus::Error("zip: the entry is cut short");
  }
  return archive.substr(start, entry.packedSize);
}

VStatus CheckEntry(const Entry& entry, std::size_t max) {
  if ((entry.flags & kFlagEncrypted) != 0) {
    return VStatus::Error("zip: the entry is encrypted");
  }
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return VStatus::Error("zip: compression method " + std::to_string(entry.method) +
                          " is not read");
  }
  if (entry.size == kZip64Marker || entry.packedSize == kZip64Marker) {
    return VStatus::Error("zip: zip64 entries are not read");
  }
  if (entry.size > max) {
    return VStatus::Error("zip: the entry unpacks to " + std::to_string(entry.size) +
                          " bytes, more than " + std::to_string(max));
  }
  if (entry.size > static_cast<std::uint64_t>(entry.packedSize) * VZipArchive::kRatioMax + 1024) {
    return VStatus::Error("zip: the entry is packed too densely to be a report");
  }
  if (entry.method == kMethodStored && entry.size != entry.packedSize) {
    return VStatus::Error("zip: a stored entry's sizes differ");
  }
  return VStatus::OK();
}

}  // namespace

VResult<std::string> VZipArchive::FirstEntry(std::string_view archive, std::string_view suffix,
                                             std::size_t max) {
  VResult<Entry> entry = FindEntry(archive, suffix);
  if (!entry.ok()) {
    return entry.status();
  }
  if (const VStatus checked = CheckEntry(entry.value(), max); !checked.ok()) {
    return checked;
  }
  VResult<std::string_view> packed = PackedData(archive, entry.value());
  if (!packed.ok()) {
    return packed.status();
  }
  std::string data;
  if (entry.value().method == kMethodStored) {
    data = std::string(packed.value());
  } else {
    // The declared size is the cap: data that unpacks to more lied and is cut off there.
    VResult<std::string> inflated = InflateRaw(packed.value(), entry.value().size);
    if (!inflated.ok()) {
      return inflated.status();
    }
    data = std::move(inflated.value());
  }
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                          static_cast<uInt>(data.size()));
  if (data.size() != entry.value().size || crc != entry.value().crc) {
    return VStatus::Error("zip: the entry's size or CRC does not match");
  }
  return data;
}

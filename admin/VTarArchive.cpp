/*
 * Writes and reads single ustar header blocks for backup archives. TarHeader checks the name,
 * splits a long one between the prefix and name fields, writes the numbers in octal and stores the
 * checksum last. ParseTarHeader checks the block's length, the end-of-archive zero block, the
 * checksum and the magic before it uses any field. It then joins prefix and name and checks the
 * result with the same IsSafeArchiveName. Both compute the checksum with Checksum, so a block
 * TarHeader writes passes ParseTarHeader's check.
 */
#include "admin/VTarArchive.h"

#include <cstdio>

namespace {

// Field offsets and lengths of a ustar header.
constexpr std::size_t kNameAt = 0, kNameLength = 100;
constexpr std::size_t kModeAt = 100, kModeLength = 8;
constexpr std::size_t kOwnerAt = 108, kGroupAt = 116, kIdLength = 8;
constexpr std::size_t kSizeAt = 124, kSizeLength = 12;
constexpr std::size_t kTimeAt = 136, kTimeLength = 12;
constexpr std::size_t kChecksumAt = 148, kChecksumLength = 8;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kMagicAt = 257;
constexpr std::size_t kPrefixAt = 345, kPrefixLength = 155;
constexpr std::string_view kMagic(
    "ustar\0"
    "00",
    8);
constexpr std::uint64_t kSizeMax = 077777777777ULL;  // 11 octal digits

// Writes length - 1 zero-padded octal digits, most significant first. For example, mode 0600 in
// the 8-byte field gives "0000600" and a NUL. Digits that do not fit are lost from the high end.
void PutOctal(std::string& block, std::size_t at, std::size_t length, std::uint64_t value) {
  // length - 1 digits and the terminating NUL.
  for (std::size_t i = length - 1; i-- > 0;) {
    block[at + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  block[at + length - 1] = '\0';
}

// Skips leading NULs and blanks and stops at the first NUL or blank after a digit. Returns nullopt
// for a field with no digits, a non-octal character, or a value already past (kSizeMax >> 3) * 8
// before the next digit.
std::optional<std::uint64_t> ReadOctal(std::string_view block, std::size_t at, std::size_t length) {
  std::uint64_t value = 0;
  bool digits = false;
  for (std::size_t i = at; i < at + length; ++i) {
    const char c = block[i];
    if (c == '\0' || c == ' ') {
      if (digits) {
        break;
      }
      continue;
    }
    if (c < '0' || c > '7' || value > (kSizeMax >> 3) * 8) {
      return std::nullopt;
    }
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  return digits ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// The eight checksum bytes count as blanks, so the sum is the same before and after the checksum
// is stored; an all-zero block sums to 8 * 32 = 256.
std::uint64_t Checksum(std::string_view block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) {
    const bool inField = i >= kChecksumAt && i < kChecksumAt + kChecksumLength;
    sum += inField ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// A field that fills its whole length without a NUL, like a 100-character name, is taken whole.
std::string_view Field(std::string_view block, std::size_t at, std::size_t length) {
  const std::string_view field = block.substr(at, length);
  return field.substr(0, field.find('\0'));
}

}  // namespace

bool IsSafeArchiveName(std::string_view name) {
  if (name.empty() || name.front() == '/') {
    return false;
  }
  // Walks the name part by part: "a/b" passes, while "a//b" and "a/" fail on their empty part.
  while (true) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    name.remove_prefix(slash + 1);
  }
}

std::size_t TarPadding(std::uint64_t size) {
  // Rounds up to the next multiple of 512: size 1 gives 511, while 0 and 512 give 0.
  return static_cast<std::size_t>((kTarBlockSize - size % kTarBlockSize) % kTarBlockSize);
}

VResult<std::string> TarHeader(const VTarEntry& entry) {
  if (!IsSafeArchiveName(entry.name)) {
    return VStatus::Error("not a relative name: " + entry.name);
  }
  if (entry.size > kSizeMax) {
    return VStatus::Error("too large for the archive: " + entry.name);
  }
  std::string_view name = entry.name;
  std::string_view prefix;
  if (name.size() > kNameLength) {
    // Split at a slash so that the prefix and the rest each fit.
    const std::size_t slash = name.rfind('/', kPrefixLength);
    if (slash == std::string_view::npos || name.size() - slash - 1 > kNameLength) {
      return VStatus::Error("name too long for the archive: " + entry.name);
    }
    prefix = name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  std::string block(kTarBlockSize, '\0');
  block.replace(kNameAt, name.size(), name);
  PutOctal(block, kModeAt, kModeLength, entry.mode & 07777);
  PutOctal(block, kOwnerAt, kIdLength, 0);
  PutOctal(block, kGroupAt, kIdLength, 0);
  PutOctal(block, kSizeAt, kSizeLength, entry.type == VTarType::kFile ? entry.size : 0);
  PutOctal(block, kTimeAt, kTimeLength, 0);
  block[kTypeAt] = static_cast<char>(entry.type);
  block.replace(kMagicAt, kMagic.size(), kMagic);
  block.replace(kPrefixAt, prefix.size(), prefix);
  // Six digits, NUL, blank: the form every reader takes.
  char checksum[kChecksumLength + 1];
  // The field still holds NULs here, but Checksum counts them as blanks. The sum is at most 512 *
  // 255 = 130560, which fits in six octal digits.
  std::snprintf(checksum, sizeof checksum, "%06o", static_cast<unsigned>(Checksum(block)));
  block.replace(kChecksumAt, 6, checksum, 6);
  block[kChecksumAt + 6] = '\0';
  block[kChecksumAt + 7] = ' ';
  return block;
}

VResult<std::optional<VTarEntry>> ParseTarHeader(std::string_view block) {
  if (block.size() != kTarBlockSize) {
    return VStatus::Error("the archive ends inside a header");
  }
  // Checked before the checksum, because an all-zero block has no checksum digits and would fail
  // that check.
  if (block.find_first_not_of('\0') == std::string_view::npos) {
    return std::optional<VTarEntry>();
  }
  const std::optional<std::uint64_t> stored = ReadOctal(block, kChecksumAt, kChecksumLength);
  if (!stored || *stored != Checksum(block) || block.substr(kMagicAt, 5) != "ustar") {
    return VStatus::Error("not a tar header (damaged or not a backup archive)");
  }
  VTarEntry entry;
  const std::string_view prefix = Field(block, kPrefixAt, kPrefixLength);
  entry.name = std::string(prefix);
  if (!prefix.empty()) {
    entry.name += '/';
  }
  entry.name += Field(block, kNameAt, kNameLength);
  const char type = block[kTypeAt];
  // A type of '\0' is also read as a regular file. Trailing slashes are cut from a directory name,
  // so "Queue/" reads back as "Queue".
  if (type == '5') {
    entry.type = VTarType::kDirectory;
    while (entry.name.ends_with('/')) {
      entry.name.pop_back();
    }
  } else if (type == '0' || type == '\0') {
    entry.type = VTarType::kFile;
  } else {
    return VStatus::Error("unsupported entry type in the archive: " + entry.name);
  }
  // The check runs on the joined name, so a ".." part in the prefix field is refused as well.
  if (!IsSafeArchiveName(entry.name)) {
    return VStatus::Error("unsafe name in the archive: " + entry.name);
  }
  const std::optional<std::uint64_t> size = ReadOctal(block, kSizeAt, kSizeLength);
  const std::optional<std::uint64_t> mode = ReadOctal(block, kModeAt, kModeLength);
  if (!size || !mode) {
    return VStatus::Error("damaged header in the archive: " + entry.name);
  }
  entry.size = entry.type == VTarType::kFile ? *size : 0;
  entry.mode = static_cast<std::uint32_t>(*mode & 0777);
  return std::optional<VTarEntry>(std::move(entry));
}

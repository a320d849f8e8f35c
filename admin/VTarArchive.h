#pragma once
// The POSIX tar (ustar) format of a backup archive: 512-byte headers, each followed by the
// entry's bytes padded to 512, and two zero blocks at the end. Only what a backup needs:
// regular files and directories with relative names. Pure: texts in, texts out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/VStatus.h"

inline constexpr std::size_t kTarBlockSize = 512;

enum class VTarType : char { kFile = '0', kDirectory = '5' };

struct VTarEntry {
  std::string name;  // relative, "/"-separated, no "." or ".." parts
  VTarType type = VTarType::kFile;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
};

// A header block for `entry`, or an error when its name cannot be stored (longer than the
// 100 + 155 characters ustar keeps) or is not a safe relative name.
VResult<std::string> TarHeader(const VTarEntry& entry);

// The entry a header block describes; nullopt for the zero block that ends an archive; an
// error for a damaged block, an unsupported type or an unsafe name (absolute, with "..").
VResult<std::optional<VTarEntry>> ParseTarHeader(std::string_view block);

// Zero bytes that fill `size` up to a whole block.
std::size_t TarPadding(std::uint64_t size);

// True for a relative name whose parts are neither empty, ".", nor "..".
bool IsSafeArchiveName(std::string_view name);

#pragma once
// VZipArchive: the one document a zip archive (PKWARE APPNOTE) carries, as the DMARC
// aggregate reports of some receivers come: found through the central directory, stored or
// deflated, neither encrypted nor zip64. Reading is bounded before any work: an entry whose
// declared size passes the cap, or whose declared size is more than kRatioMax times its packed
// size (a zip bomb), is refused from the directory alone; one whose data unpacks to more than
// it declared is cut off there and refused, and its CRC-32 must match. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/VStatus.h"

class VZipArchive {
 public:
  // The most an entry may unpack to per packed byte. Deflate can reach about 1030; reports,
  // repetitive as XML is, stay far below 100.
  static constexpr std::size_t kRatioMax = 250;

  // The unpacked bytes of the first entry whose name ends in `suffix` (any letter case), or
  // an error: not a zip archive, damaged, no such entry, an unsupported method, encrypted,
  // larger than `max` or packed too densely.
  static VResult<std::string> FirstEntry(std::string_view archive, std::string_view suffix,
                                         std::size_t max);
};

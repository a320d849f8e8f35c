#include "queue/VRFC822.h"

#include <cstddef>
#include <string_view>

#include "core/VUtilities_Text.h"

bool CheckRFCKey(std::string_view& line, std::string_view key) {
  if (key.empty() || line.size() < key.size() || !CmpStringsNoCase(line, key, key.size())) {
    return false;
  }
  // Only blanks and tabs may stand between the key and its colon, so "Received" never
  // matches a header named "Received-By".
  std::size_t pos = key.size();
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
    ++pos;
  }
  if (pos >= line.size() || line[pos] != ':') {
    return false;
  }
  ++pos;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
    ++pos;
  }
  line.remove_prefix(pos);
  return true;
}

bool HasRFCKey(std::string_view line, std::string_view key) {
  return CheckRFCKey(line, key);
}

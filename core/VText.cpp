/*
 * Copies text into a string cut to a byte limit and reports the cut.
 */
#include "core/VText.h"

bool AssignLimited(std::string& dst, std::string_view src, std::size_t max) {
  const bool fits = src.size() <= max;
  dst.assign(src.substr(0, fits ? src.size() : max));
  return fits;
}

/*
 * Decides whether a client's mailbox name means the inbox, and whether it is acceptable as a name.
 */
#include "mailbox/VMailboxNames.h"

#include <cstddef>

bool IsInboxName(std::string_view name) {
  if (name.empty()) {
    return true;
  }
  // Equal length lets the loop compare position by position; only ASCII lowercase letters are
  // folded.
  if (name.size() != tInboxName.size()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    if (c != tInboxName[i]) {
      return false;
    }
  }
  return true;
}

bool CheckMailboxName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '#') {
    return false;
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127 || c == '\\') {
      return false;
    }
  }
  // A single "/" at the end names a folder; the components before it must all be sound.
  std::string_view rest = name;
  // For example, "a//" becomes "a/", whose components are "a" and an empty one, so it fails;
  // "Archive/" becomes "Archive" and passes.
  if (rest.back() == '/') {
    rest.remove_suffix(1);
  }
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == ".." || component.front() == '~') {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

// Listing an account's mailboxes and folders for a name pattern.
//
// Full names are built as they would be in a 300-byte buffer: an entry whose name, with the
// prefix before it and the "/" after it, does not fit is skipped, so that a deep or long tree
// can never overrun it, however many such entries follow each other.

#include "accounts/VAccount.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "accounts/VAccount_private.h"
#include "core/VFiles.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailboxNames.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxListDepth = 64;

using VListPairs = std::vector<std::pair<std::string, const char*>>;  // name, marker

// Sorts one directory entry into the pairs (addMailboxOrFolder).
void AddMailboxOrFolder(const fs::directory_entry& entry, VListPairs& pairs) {
  const std::string fileName = entry.path().filename().string();
  std::string_view stem;
  std::error_code error;
  const char* marker = nullptr;
  if (SplitFolderFileName(fileName, stem)) {
    if (!entry.is_directory(error) || entry.is_symlink(error)) {
      return;
    }
    marker = VAccount::FolderOnlyMarker;
  } else if (SplitMailboxFileName(fileName, stem)) {
    if (entry.is_directory(error)) {
      return;
    }
    marker = VAccount::MailboxOnlyMarker;
  } else {
    return;
  }
  if (stem.empty()) {
    return;
  }
  for (auto& [name, existing] : pairs) {
    if (name == stem) {
      if (existing != marker) {
        existing = VAccount::MailboxAndFolderMarker;
      }
      return;
    }
  }
  pairs.emplace_back(std::string(stem), marker);
}

}  // namespace

std::optional<std::vector<std::string>> VAccount::listMailboxes(std::string_view pattern,
                                                                std::string_view refName) const {
  std::string base = accountFileOrFolderName_;
  if (!refName.empty()) {
    if (!isFolderAccount() || !CheckMailboxName(refName) || refName.size() >= kNewMailboxNameMax) {
      return std::nullopt;
    }
    std::string reference(refName);
    if (reference.back() != '/') {
      reference += '/';
    }
    std::string_view leaf = reference;
    base = mailboxFolder(leaf);  // every component names a folder; the leaf is empty
    if (!IsDirectory(base)) {
      return std::nullopt;
    }
  }
  std::vector<std::string> result;
  if (!isFolderAccount()) {
    if (CheckAgainstSample(tInbox, pattern)) {
      result.emplace_back(tInbox);
    }
    return result;
  }
  std::string prefix;
  listFolderContents(base, pattern, prefix, result, refName.empty() ? 0 : 1);
  return result;
}

void VAccount::listFolderContents(const std::string& folder, std::string_view pattern,
                                  std::string& prefix, std::vector<std::string>& result,
                                  int depth) const {
  if (depth > kMaxListDepth) {
    return;
  }
  VListPairs pairs;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    AddMailboxOrFolder(entry, pairs);
  }
  const std::size_t prefixLength = prefix.size();
  for (const auto& [name, marker] : pairs) {
    // The name, the "/" after it and the terminator must fit the buffer.
    if (prefixLength + name.size() + 2 > kListNameBufferSize) {
      continue;
    }
    prefix.resize(prefixLength);
    prefix += (depth == 0 && IsInboxName(name)) ? std::string(tInbox) : name;
    const bool matches = CheckAgainstSample(prefix, pattern);
    const bool isMailbox = marker != FolderOnlyMarker;
    const bool isFolder = marker != MailboxOnlyMarker;
    if (matches && isMailbox) {
      result.push_back(prefix);
    }
    prefix += '/';
    if (matches && !isMailbox) {
      result.push_back(prefix);
    }
    if (isFolder && CanMatchInferiors(prefix, pattern)) {
      listFolderContents(folder + "/" + name + DotExtension(MailboxFolderExtension), pattern,
                         prefix, result, depth + 1);
    }
  }
  prefix.resize(prefixLength);
}

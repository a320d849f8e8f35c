// The start-up walk that takes group and other rights away from the base directory's tree.
// Older versions made every file 0660 and every folder 0770 whatever the umask, so anyone in
// the server's group could read the passwords or rewrite the rights file. The walk works on
// descriptors (openat, fstatat) so that a symbolic link met on the way is never followed.

#include "core/VFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/VFileDescriptor.h"

namespace {

constexpr mode_t kOpenBits = S_IRWXG | S_IRWXO;

class VPermissionsWalker {
 public:
  VPermissionsWalker(std::size_t entryLimit, int depthLimit)
      : entryLimit_(entryLimit), depthLimit_(depthLimit) {}

  // `folder` is open; `info` is its own status.
  void walkFolder(int folder, const struct stat& info, int depth) {
    tighten(info, [&](mode_t mode) { return ::fchmod(folder, mode) == 0; });
    if (depth >= depthLimit_) {
      result_.complete = false;
      return;
    }
    // fdopendir takes the descriptor it is given; the walker keeps its own.
    DIR* listing = ::fdopendir(::dup(folder));
    if (listing == nullptr) {
      ++result_.failed;
      return;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      if (result_.visited >= entryLimit_) {
        result_.complete = false;
        break;
      }
      walkEntry(folder, name, depth);
    }
    ::closedir(listing);
  }

  const VPermissionsWalk& result() const { return result_; }

 private:
  void walkEntry(int folder, const std::string& name, int depth) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return;  // gone meanwhile
    }
    ++result_.visited;
    if (S_ISDIR(info.st_mode)) {
      VFileDescriptor child(
          ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        ++result_.failed;
        return;
      }
      walkFolder(child.get(), info, depth + 1);
    } else if (S_ISREG(info.st_mode)) {
      tighten(info, [&](mode_t mode) { return ::fchmodat(folder, name.c_str(), mode, 0) == 0; });
    }
  }

  // Only what this process owns: anything else is not the server's, and chmod would fail.
  template <typename Change>
  void tighten(const struct stat& info, const Change& change) {
    if ((info.st_mode & kOpenBits) == 0 || info.st_uid != ::geteuid()) {
      return;
    }
    if (change(info.st_mode & S_IRWXU)) {
      ++result_.tightened;
    } else {
      ++result_.failed;
    }
  }

  const std::size_t entryLimit_;
  const int depthLimit_;
  VPermissionsWalk result_;
};

}  // namespace

VPermissionsWalk TightenPermissions(const std::string& folder, std::size_t entryLimit,
                                    int depthLimit) {
  VPermissionsWalker walker(entryLimit, depthLimit);
  VFileDescriptor top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!top || ::fstat(top.get(), &info) != 0) {
    VPermissionsWalk failed;
    failed.failed = 1;
    failed.complete = false;
    return failed;
  }
  walker.walkFolder(top.get(), info, 0);
  return walker.result();
}

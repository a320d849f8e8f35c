/*
 * Backs VSpooledLiteral with a file that has no name in its directory. write appends through the
 * descriptor and adds to size_; text maps the whole file read-only at its first call. After that
 * any write fails and sets failed_. Once failed_ is set, write and text return nothing.
 */
#include "access/VSpooledLiteral.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "core/VServer.h"

namespace {

// Owner-only access for the file that is created.
constexpr mode_t kSpoolFileMode = 0600;

// An unnamed file where the file system can make one, else a named one removed at once.
int OpenUnnamedFile(const std::string& directory) {
  const std::string folder = directory.empty() ? std::string(".") : directory;
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kSpoolFileMode);
  // The named fallback is taken only for the errno values these checks test; any other error, such
  // as a missing directory, returns -1 directly, and Create turns that into a failed object.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return fd;
  }
  std::string path = folder + "/.literal.XXXXXX";
  // mkostemp fills in the XXXXXX of path; the name is unlinked at once, and the descriptor keeps
  // the file alive.
  const int named = ::mkostemp(path.data(), O_CLOEXEC);  // made 0600
  if (named >= 0) {
    ::unlink(path.c_str());
  }
  return named;
}

}  // namespace

std::unique_ptr<VSpooledLiteral> VSpooledLiteral::Create(const std::string& directory) {
  VFileDescriptor file(OpenUnnamedFile(directory));
  return std::unique_ptr<VSpooledLiteral>(new VSpooledLiteral(std::move(file)));
}

VSpooledLiteral::~VSpooledLiteral() {
  // size_ cannot grow after mapping, because writes are refused then, so it matches the mapped
  // length.
  if (mapping_ != nullptr) {
    ::munmap(mapping_, static_cast<std::size_t>(size_));
  }
}

bool VSpooledLiteral::write(std::string_view bytes) {
  // A write after text has mapped the file also fails and sets failed_.
  if (failed_ || mapping_ != nullptr ||
      !WriteToFile(file_.get(), bytes.data(), bytes.size()).ok()) {
    failed_ = true;
    return false;
  }
  size_ += bytes.size();
  return true;
}

std::optional<std::string_view> VSpooledLiteral::text() {
  if (failed_) {
    return std::nullopt;
  }
  // An empty file is answered without mmap, which refuses a zero length.
  if (size_ == 0) {
    return std::string_view();
  }
  if (mapping_ == nullptr) {
    void* mapped =
        ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, file_.get(), 0);
    // A failed mapping does not set failed_, so a later call tries to map again.
    if (mapped == MAP_FAILED) {
      return std::nullopt;
    }
    // Read once from front to back: pages already passed may go.
    ::madvise(mapped, static_cast<std::size_t>(size_), MADV_SEQUENTIAL);
    mapping_ = mapped;
  }
  return std::string_view(static_cast<const char*>(mapping_), static_cast<std::size_t>(size_));
}

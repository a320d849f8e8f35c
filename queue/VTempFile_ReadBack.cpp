// VTempFile (ReadBack): the bytes of a file still being composed, read back.

#include "queue/VTempFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "queue/VMessageSigner.h"

// Returns up to length bytes starting at offset. The part below filePosition_ is read from the
// file with pread; the rest comes from fileBuffer_, which holds the bytes from filePosition_ up to
// filePosition_ + inFileBuffer_. The result is shorter when the range runs past the end or a read
// fails.
std::string VTempFile::readComposed(std::uint64_t offset, std::size_t length) {
  std::string out;
  // What is on disk: everything before the buffer.
  while (out.size() < length && offset + out.size() < filePosition_ && theFile_) {
    const std::uint64_t at = offset + out.size();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - out.size(), filePosition_ - at));
    const std::size_t before = out.size();
    out.resize(before + want);
    const ssize_t got = ::pread(theFile_.get(), out.data() + before, want, static_cast<off_t>(at));
    if (got <= 0) {
      // An interrupted read is retried from the same place. End of file or any other error returns
      // what was read so far.
      if (got < 0 && errno == EINTR) {
        out.resize(before);
        continue;
      }
      out.resize(before);
      return out;
    }
    out.resize(before + static_cast<std::size_t>(got));
  }
  // Then the buffer.
  const std::uint64_t at = offset + out.size();
  if (out.size() < length && at >= filePosition_ && at < filePosition_ + inFileBuffer_) {
    const auto start = static_cast<std::size_t>(at - filePosition_);
    out.append(fileBuffer_.data() + start, std::min(length - out.size(), inFileBuffer_ - start));
  }
  return out;
}

// Hands the signature and its offset to the caller and leaves signature_ empty; adoptSignature
// puts one back.
std::unique_ptr<VMessageSignature> VTempFile::takeSignature(std::uint64_t& offset) {
  offset = signatureOffset_;
  return std::move(signature_);
}

void VTempFile::adoptSignature(std::unique_ptr<VMessageSignature> signature, std::uint64_t offset) {
  signatureOffset_ = offset;
  signature_ = std::move(signature);
}

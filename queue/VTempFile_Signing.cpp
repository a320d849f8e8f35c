// A signed text in a queue file: the signature's placeholder goes in front of the header
// block, the body streams through the signature as it is written, and at submit the finished
// signature takes the placeholder's place, byte for byte, so nothing after it moves.

#include "queue/VTempFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "queue/VMessageSigner.h"

void VTempFile::startSignedText(std::unique_ptr<VMessageSignature> signature,
                                std::string_view headerBlock) {
  signatureOffset_ = filePosition_ + inFileBuffer_;
  writeString(signature->placeholder());
  writeString(headerBlock);
  signature_ = std::move(signature);
}

VStatus VTempFile::finishSignature() {
  std::unique_ptr<VMessageSignature> signature = std::move(signature_);
  const VResult<std::string> fields = signature->finish();
  if (!fields.ok() || fields.value().size() != signature->placeholder().size()) {
    const std::string why = fields.ok() ? "its length changed" : fields.status().text();
    TempFileLog(0, "%f failed to sign: %s", fileID_, why);
    writeFailed_ = true;
    return VStatus::Error("failed to sign the message");
  }
  const std::string& text = fields.value();
  // The part still in the buffer is replaced there; the part already written, in the file.
  const std::uint64_t end = signatureOffset_ + text.size();
  if (end > filePosition_) {
    const std::uint64_t from = std::max(signatureOffset_, filePosition_);
    std::memcpy(fileBuffer_.data() + (from - filePosition_),
                text.data() + (from - signatureOffset_), static_cast<std::size_t>(end - from));
  }
  if (signatureOffset_ < filePosition_) {
    const auto written = static_cast<std::size_t>(std::min(end, filePosition_) - signatureOffset_);
    if (!theFile_ ||
        ::pwrite(theFile_.get(), text.data(), written, static_cast<off_t>(signatureOffset_)) !=
            static_cast<ssize_t>(written)) {
      TempFileLog(0, "%f failed to write its signature. %e", fileID_, errno);
      writeFailed_ = true;
      return VStatus::Error("failed to sign the message");
    }
  }
  return VStatus::OK();
}

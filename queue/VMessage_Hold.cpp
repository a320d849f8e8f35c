// VMessage (Hold): messages a mail filter quarantined, kept in the queue until the
// administrator releases or deletes them on the queue pages.

#include "queue/VMessage.h"

#include "core/VLog.h"
#include "queue/VMessage_private.h"

namespace {

constexpr std::size_t kHoldReasonMax = 200;

}  // namespace

std::string VMessage::FormHoldLine(std::string_view reason) {
  std::string line = "H ";
  for (const char c : reason.substr(0, kHoldReasonMax)) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
      line += c;
    }
  }
  return line + "\r\n";
}

void VMessage::setHeld(std::string_view reason, std::uint64_t lineOffset) {
  std::lock_guard<std::mutex> guard(holdLock_);
  heldReason_ = std::string(reason);
  heldOffset_ = lineOffset;
}

bool VMessage::isHeld() const {
  std::lock_guard<std::mutex> guard(holdLock_);
  return heldReason_.has_value();
}

std::string VMessage::heldReason() const {
  std::lock_guard<std::mutex> guard(holdLock_);
  return heldReason_.value_or(std::string());
}

bool VMessage::holdRoutes(VTempRoutes& routes) {
  std::lock_guard<std::mutex> guard(holdLock_);
  if (!heldReason_) {
    return false;
  }
  heldRoutes_ = std::make_unique<VTempRoutes>();
  // Splicing keeps every list element where it is, so the index stays valid.
  heldRoutes_->routes.splice(heldRoutes_->routes.end(), routes.routes);
  heldRoutes_->index.swap(routes.index);
  ServerLog(kLogMajor, "%f held in the queue: %s", fileID_, *heldReason_);
  return true;
}

std::unique_ptr<VTempRoutes> VMessage::takeHeldRoutes() {
  std::unique_ptr<VTempRoutes> routes;
  std::uint64_t offset = 0;
  {
    std::lock_guard<std::mutex> guard(holdLock_);
    if (!heldReason_ || heldRoutes_ == nullptr) {
      return nullptr;
    }
    routes = std::move(heldRoutes_);
    heldReason_.reset();
    offset = heldOffset_;
  }
  // The line stays, marked released: a restart must not hold the message again.
  const char released = kReleasedMarker;
  if (!openFile() || !writeFile(offset, &released, 1)) {
    ServerLog(kLogFailures, "%f failed to mark the hold released", fileID_);
  }
  closeFile();
  return routes;
}

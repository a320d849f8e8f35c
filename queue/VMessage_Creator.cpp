// Reading one queue file into a message: the envelope lines, then the headers up to the end
// of the header block (the body is never read here), routing every recipient that still
// waits, and handing the routed batches to the delivery modules.

#include "queue/VMessage.h"

#include <new>
#include <utility>

#include "core/VLog.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
#include "queue/VEnvelope.h"
#include "queue/VMessage_private.h"
#include "queue/VRFC822.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"

namespace {

constexpr std::size_t kLineBufferSize = 4096;
// A message that has passed this many mail servers is taken to be looping.
constexpr int kMaxHops = 19;
constexpr std::string_view tSpecialDelivery = "X-Special-Delivery";

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The text after the marker and its blank ("O FT" gives "FT").
std::string_view LineBody(std::string_view line) {
  return line.size() > 2 ? line.substr(2) : std::string_view();
}

}  // namespace

VTempRoutes::~VTempRoutes() {
  ClearTempRoutes(*this);
}

void AddTempRoute(VAddress* address, VModule* module, std::string_view host, VTempRoutes& routes) {
  const VTempRouteKind kind = module != nullptr ? VTempRouteKind::kModule : VTempRouteKind::kNone;
  auto key = std::make_tuple(module, kind, std::string(host));
  auto found = routes.index.find(key);
  if (found == routes.index.end()) {
    auto route = routes.routes.begin();
    while (route != routes.routes.end() && (route->module != module || route->kind != kind)) {
      ++route;  // one step per module, not per address
    }
    if (route == routes.routes.end()) {
      route = routes.routes.insert(routes.routes.begin(), tempRoute{module, kind, {}});
    }
    route->batches.push_front(tempBatch{std::string(host), {}});
    found = routes.index.emplace(std::move(key), &route->batches.front()).first;
  }
  found->second->addresses.append(address);
}

void ClearTempRoutes(VTempRoutes& routes) {
  for (tempRoute& route : routes.routes) {
    for (tempBatch& batch : route.batches) {
      batch.addresses.clear();
    }
  }
  routes.routes.clear();
  routes.index.clear();
}

namespace {

// The parts of scan that need the message's private fields go through this reader.
class VQueueFileReader {
 public:
  VQueueFileReader(VMessage& message, VTempRoutes& routes) : message_(message), routes_(routes) {}

  VStatus envelopeLine(std::string_view line, std::uint64_t offset, int lineNumber);
  // False for a line without ':', which ends the headers.
  bool headerLine(std::string_view line);
  int hops() const { return hops_; }

 private:
  void routeRecipient(const VEnvelopeLine& parsed, std::uint64_t offset);

  VMessage& message_;
  VTempRoutes& routes_;
  VAddress* lastRecipient_ = nullptr;  // made from the last 'R' line, if it still waited
  int hops_ = 0;
};

VStatus VQueueFileReader::envelopeLine(std::string_view line, std::uint64_t offset,
                                       int lineNumber) {
  switch (line.front()) {
    case 'O':
      message_.readOptions(LineBody(line));
      return VStatus::OK();
    case 'I':
      message_.setEnvelopeID(LineBody(line));
      return VStatus::OK();
    case kOriginalRecipientMarker:
      // Belongs to the 'R' line just before it; nothing to do when that one is finished.
      if (lastRecipient_ != nullptr) {
        lastRecipient_->setOriginalRecipient(LineBody(line));
      }
      return VStatus::OK();
    case VMessage::kHoldMarker:
      message_.setHeld(LineBody(line), offset);
      return VStatus::OK();
    case VMessage::kReleasedMarker:
      return VStatus::OK();
    case 'P':
    case 'R':
      break;
    default:
      ServerLog(kLogFailures, "%f strange envelope line: %p", message_.fileID(),
                VLogBytes{line.data(), line.size()});
      return VStatus::Error("illegal envelope line marker");
  }
  const std::optional<VEnvelopeLine> parsed = ReadTextEnvelope(line);
  if (!parsed) {
    ServerLog(kLogFailures, "%f failed to read the envelope line %d", message_.fileID(),
              lineNumber);
    return VStatus::Error("envelope format error");
  }
  lastRecipient_ = nullptr;
  if (line.front() == 'P') {
    message_.addInactive(parsed->address, VInactiveAddressType::kReturnPath);
    message_.setCreateDate(parsed->time);
  } else if (parsed->status == VAddressStatus::kWaiting) {
    routeRecipient(*parsed, offset);
  }  // any other status was handled in an earlier run
  return VStatus::OK();
}

void VQueueFileReader::routeRecipient(const VEnvelopeLine& parsed, std::uint64_t offset) {
  std::string domain;
  std::string localName;
  VModule* module = nullptr;
  const VRouteResult result = Router != nullptr
                                  ? Router->routeAddress(parsed.address, domain, localName, module)
                                  : VRouteResult::Error(tRouterNoModule);
  std::string text = parsed.address;
  std::string host;
  VModule* target = nullptr;
  if (result.isError()) {
    host = result.text();
  } else if (module == nullptr) {
    host = EqualStringsNoCase(domain, tBlackHole) ? tDiscarded : tBlackListed;
  } else {
    text = localName;
    target = module;
    host = domain;
  }
  std::unique_ptr<VAddress> address = VAddress::initWithName(text);
  address->setTimeStamp(parsed.time);
  address->setOptions(parsed.flags);
  address->setFilePosition(offset);
  address->setRerouted(result.kind() == VRouteResult::Kind::kAcceptedByRule);
  VAddress* added = message_.appendActiveAddress(std::move(address));
  lastRecipient_ = added;
  AddTempRoute(added, target, host, routes_);
}

bool VQueueFileReader::headerLine(std::string_view line) {
  std::string_view value = line;
  if (CheckRFCKey(value, tRFCReturnReceipt)) {
    message_.putSupplAddress(value, VInactiveAddressType::kReturnReceiptTo);
    message_.setReceiptOnDelivered(true);
  } else if (CheckRFCKey(value, tRFCReceived)) {
    ++hops_;
  } else if (CheckRFCKey(value, tRFCFrom)) {
    message_.putSupplAddress(value, VInactiveAddressType::kFrom);
  } else if (CheckRFCKey(value, tRFCErrorsTo)) {
    message_.putSupplAddress(value, VInactiveAddressType::kErrorsTo);
  } else if (CheckRFCKey(value, tRFCSender)) {
    message_.putSupplAddress(value, VInactiveAddressType::kSender);
  } else if (CheckRFCKey(value, tRFCReplyTo)) {
    message_.putSupplAddress(value, VInactiveAddressType::kReplyTo);
  } else if (CheckRFCKey(value, tSpecialDelivery)) {
    // Test delivery reports mail delivered without delivering it: only the server's own
    // messages may ask for it, never a stranger's.
    if (DoesBeginWithNoCase(value, "test")) {
      if (message_.isTrusted()) {
        message_.setTestDelivery(true);
      } else {
        ServerLog(kLogProblems, "%f test delivery refused: not a trusted message",
                  message_.fileID());
      }
    }
  } else if (CheckRFCKey(value, tRFCSubject)) {
    message_.setSubject(TrimRight(value));
  } else if (CheckRFCKey(value, tRFCMessageID)) {
    message_.setMessageID(TrimRight(value));
  } else if (line.find(':') == std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace

VStatus VMessage::scan(VTempFile& file, VTempRoutes& routes) {
  fileSize_ = file.getFileSize();
  createDate_ = GetGMTTime();
  onFaultReturnEntireMessage_ = false;  // headers only, unless the 'O' line says otherwise
  VQueueFileReader reader(*this, routes);
  std::string line;
  line.reserve(kLineBufferSize);
  std::uint64_t offset = 0;
  int lineNumber = 0;
  bool inHeaders = false;
  for (;;) {
    const std::uint64_t lineOffset = offset;
    // At the end of the file this keeps returning empty lines, so reading stops there too.
    const std::size_t length = file.readHeaderLine(offset, line, kLineBufferSize);
    ++lineNumber;
    if (length == 0) {
      if (inHeaders) {
        headersEndOffset_ = lineOffset;
        break;
      }
      messageOffset_ = offset;
      inHeaders = true;
      continue;
    }
    if (inHeaders) {
      if (!reader.headerLine(line)) {
        headersEndOffset_ = lineOffset;  // the headers ended without their empty line
        break;
      }
      continue;
    }
    VStatus status = reader.envelopeLine(line, lineOffset, lineNumber);
    if (!status.ok()) {
      ServerLog(kLogCrashesOnly, "%f Failed to scan: %s", fileID_, status.text());
      return status;
    }
  }
  if (reader.hops() > kMaxHops) {
    ServerLog(kLogFailures, "%f too many hops. aborting all active addresses", fileID_);
    for (tempRoute& route : routes.routes) {
      if (route.kind == VTempRouteKind::kModule) {
        route.kind = VTempRouteKind::kTooManyHops;
      }
    }
  }
  ServerLog(file.isNewFile() ? kLogMajor : kLogLowLevel, "%f (%s) %d bytes", fileID_,
            messageID_.value_or(std::string()), fileSize_);
  return VStatus::OK();
}

bool VMessage::putSupplAddress(std::string_view value, VInactiveAddressType type) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::string localName;
    std::string domain;
    VResult<std::size_t> parsed =
        ParseEmailAddress(value.substr(pos), localName, domain, nullptr, nullptr, true);
    if (!parsed.ok()) {
      return false;  // the rest of the value is not recorded
    }
    std::string composed;
    if (ComposeParsedAddress(composed, false, domain, localName).ok()) {
      addInactive(composed, type);
    }
    const std::size_t used = parsed.value();
    if (used == 0) {
      break;
    }
    pos += used;
    while (pos < value.size() && (value[pos] == ',' || value[pos] == ' ')) {
      ++pos;
    }
  }
  return true;
}

void VMessage::enqueueTempRoutes(VTempRoutes& routes) {
  const std::shared_ptr<VMessage> self = shared_from_this();
  for (tempRoute& route : routes.routes) {
    for (tempBatch& batch : route.batches) {
      switch (route.kind) {
        case VTempRouteKind::kNone:
          enqueueFailedAddresses(batch.name, batch.addresses);
          break;
        case VTempRouteKind::kTooManyHops:
          enqueueFailedAddresses(tTooManyHops, batch.addresses);
          break;
        case VTempRouteKind::kModule: {
          VAddress* head = batch.addresses.head();
          VAddress* tail = batch.addresses.tail();
          batch.addresses.release();  // the module's batch takes the chain over
          route.module->enqueue(self, batch.name, head, tail);
          break;
        }
      }
    }
  }
  routes.routes.clear();
  routes.index.clear();
}

void VMessage::enqueueFailedAddresses(std::string_view text, VBatchAddressList& addresses) {
  const VAddressStatus status =
      EqualStringsNoCase(text, tDiscarded) ? VAddressStatus::kDelivered : VAddressStatus::kFailed;
  while (VAddress* address = addresses.head()) {
    addresses.remove(address);
    addressDone(address, nullptr, status, text);
  }
}

// The module itself: start and stop, routing, and taking batches from the enqueuer.

#include "accounts/VLocal.h"

#include <algorithm>

#include "accounts/VAccountNames.h"
#include "accounts/VDomain.h"
#include "core/VServer.h"
#include "core/VText.h"
#include "core/VUtilities_Text.h"
#include "queue/VHost.h"
#include "queue/VMessage.h"
#include "queue/VRFC822.h"

namespace {

// The address as it was written to us: the local part and the domain, or the server's own
// name for an address of the main domain. This is what reports and "X-Real-To:" show.
std::string AddressAsAddressed(std::string_view localName, std::string_view domain) {
  std::string address(localName);
  address += '@';
  address += domain.empty() ? std::string_view(ServerDomainName) : domain;
  return address.size() <= kAddressStringMax ? address : std::string(localName);
}

// Whether a queue name made by the ".local" rule names one account: an account name,
// optionally followed by "@" or "%" and a domain the server has.
bool IsAcceptableLocalQueue(std::string_view queue) {
  const VLoginName login = SplitLoginName(queue);
  if (!CheckAccountName(login.account)) {
    return false;
  }
  return !login.domain || VDomain::FindDomain(*login.domain) != nullptr;
}

}  // namespace

std::unique_ptr<VModule> VLocal::Create() {
  auto module = std::make_unique<VLocal>();
  module->start();
  ServerLog(kLogLowLevel, "LOCAL installed");
  return module;
}

VLocal::VLocal(VHostsQueue::Clock clock, std::size_t deliverers)
    : VModule("LOCAL"),
      theQueue_(std::make_unique<VHostsQueue>(this, clock)),
      delivererCount_(std::max<std::size_t>(deliverers, 1)) {}

VLocal::~VLocal() {
  if (!closed_) {
    close();
  }
}

void VLocal::start() {
  runningDeliverers_ = delivererCount_;
  for (std::size_t i = 0; i < delivererCount_; ++i) {
    delivererThreads_.emplace_back([this] { deliverer(); });
  }
}

void VLocal::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  stopFlag_ = true;
  theQueue_->stop();
  if (runningDeliverers_.load() > 0) {
    log(kLogLowLevel, "waiting for the deliverer to complete host processing");
  }
  for (std::thread& deliverer : delivererThreads_) {
    deliverer.join();
  }
  theQueue_->close();
  VModule::close();
}

std::optional<VRouteResult> VLocal::routeAddress(std::string& domain, std::string& localName,
                                                 bool final) {
  const std::string_view suffix = tLocal;
  if (domain.size() > suffix.size() &&
      EqualStringsNoCase(std::string_view(domain).substr(domain.size() - suffix.size()), suffix)) {
    const std::string addressed = AddressAsAddressed(localName, domain);
    std::string queue =
        LowerCased(std::string_view(domain).substr(0, domain.size() - suffix.size()));
    // Only a name of one account: "*" (every account) and anything else that is no account
    // name are refused, so that no stranger can reach a distribution this way.
    if (!IsAcceptableLocalQueue(queue)) {
      return VRouteResult::Error(VDomain::tUnknownLocalAccountError);
    }
    domain = std::move(queue);
    localName = addressed;
    return VRouteResult::Accepted();
  }
  if (!final) {
    return std::nullopt;
  }
  const std::shared_ptr<VDomain> target =
      domain.empty() ? VDomain::MainDomain() : VDomain::FindDomain(domain);
  if (target == nullptr) {
    return std::nullopt;  // another module (SMTP) may take it
  }
  std::string local = localName;
  RemoveQuotes(local);
  ToLowerCase(local);
  const std::string addressed = AddressAsAddressed(localName, domain);
  std::string queue = domain;
  VRouteResult result = target->routeToDomain(queue, local);
  domain = std::move(queue);
  if (result.isAccepted()) {
    localName = addressed;
  } else {
    localName = std::move(local);
  }
  return result;
}

void VLocal::enqueue(const std::shared_ptr<VMessage>& message, std::string_view host,
                     VAddress* head, VAddress* tail) {
  if (stopFlag_.load()) {
    log(kLogCrashesOnly, "%f enqueueing into closed queue", message->fileID());
    // Handed on all the same: the stopped queue gives the addresses back, so the message
    // is tried again at the next start instead of being left half done.
  }
  if (head == nullptr) {
    return;
  }
  theQueue_->enqueueMessageToHost(host, MakeMessageBatch(message, head, tail));
}

void VLocal::rememberDelay(std::uint32_t /*untilTime*/, std::string_view /*host*/) {}

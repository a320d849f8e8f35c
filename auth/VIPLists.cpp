/*
 * Decides which IP addresses count as this machine's, as the main domain's, as clients, as
 * temporary clients after a login, or as black-listed, the last possibly by asking an RBL server
 * through DNS. All state sits in one VIPListsState. initialize() creates it on first use and reads
 * the interface addresses once; close() detaches it and joins any background lookup. Queries take
 * their own shared_ptr to the state through State(), so a close() in the meantime does not free
 * what they read. listsLock guards the lists, tableLock the temporary-client table, and
 * lookupMutex the background main-domain lookup.
 */
#include "auth/VIPLists.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "auth/VIPLists_private.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "core/VUtilities_Time.h"
#include "dns/VDNR.h"
#include "net/VSocketAddress.h"
#include "net/VTCP.h"

namespace iplists {

namespace {

std::mutex stateMutex;                    // guards theState (the pointer, not its content)
std::shared_ptr<VIPListsState> theState;  // guarded by stateMutex
// A test hook: when it is set, Now() calls it instead of reading the GMT clock. It is atomic, so
// it can change while other threads read the time.
std::atomic<VIPLists::Clock> theClock{nullptr};

// The IPv4 and IPv6 addresses of this machine's interfaces, loopback included.
std::vector<VIPAddress> InterfaceAddresses() {
  // An address found on several entries is kept once. If getifaddrs fails the list is empty, and
  // only the unspecified and loopback rule still makes an address local.
  std::vector<VIPAddress> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return addresses;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) {
      continue;
    }
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const std::optional<VAddressAndPort> read = ReadSocketAddress(entry->ifa_addr, length);
    if (read && !read->address.isUnspecified() &&
        std::find(addresses.begin(), addresses.end(), read->address) == addresses.end()) {
      addresses.push_back(read->address);
    }
  }
  freeifaddrs(list);
  return addresses;
}

}  // namespace

// Builds the RBL query name: the address's reversed labels, a dot, then the RBL domain.
std::string RBLQueryName(const VIPAddress& address, std::string_view domain) {
  std::string name = address.reversedLabels();
  name += '.';
  name += domain;
  return name;
}

// 0.0.0.0, ::, 127.0.0.1 and ::1: this machine whatever its interfaces say.
bool IsUnspecifiedOrLoopback(const VIPAddress& address) {
  return address.isUnspecified() || address == VIPAddress::FromIPv4(kLoopbackIPAddress) ||
         address == VIPAddress::LoopbackIPv6();
}

// Returns a copy of the pointer, so the caller keeps the state alive after close() drops the
// global one. Between close() and the next initialize() the copy is empty.
std::shared_ptr<VIPListsState> State() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return theState;
}

std::uint32_t Now() {
  const VIPLists::Clock clock = theClock.load();
  return clock != nullptr ? clock() : GetGMTTime();
}

}  // namespace iplists

using iplists::State;
using iplists::VIPListsState;

// Creates the state only once; a call after close() builds a fresh state and reads the interface
// addresses again.
void VIPLists::initialize() {
  std::lock_guard<std::mutex> guard(iplists::stateMutex);
  if (iplists::theState) {
    return;
  }
  auto state = std::make_shared<VIPListsState>();
  state->localIPs = iplists::InterfaceAddresses();
  iplists::theState = std::move(state);
}

void VIPLists::close() {
  std::shared_ptr<VIPListsState> state;
  {
    std::lock_guard<std::mutex> guard(iplists::stateMutex);
    state = std::move(iplists::theState);
  }
  if (!state) {
    return;
  }
  std::thread lookup;
  {
    std::lock_guard<std::mutex> guard(state->lookupMutex);
    // The thread is moved out under lookupMutex and joined only after the lock is released. The
    // thread itself takes lookupMutex to clear lookupRunning before it ends.
    lookup = std::move(state->lookupThread);
  }
  if (lookup.joinable()) {
    lookup.join();
  }
}

void VIPLists::setClock(Clock clock) {
  iplists::theClock.store(clock);
}

void VIPLists::setLocalAddresses(std::vector<VIPAddress> addresses) {
  initialize();
  State()->localIPs = std::move(addresses);
}

// ---- Tests -----------------------------------------------------------------------------

bool VIPLists::isLocalIPAddress(const VIPAddress& address) {
  if (iplists::IsUnspecifiedOrLoopback(address)) {
    return true;
  }
  initialize();
  const auto state = State();
  const auto& local = state->localIPs;
  return std::find(local.begin(), local.end(), address) != local.end();
}

bool VIPLists::isMainDomainIPAddress(const VIPAddress& address) {
  if (iplists::IsUnspecifiedOrLoopback(address)) {
    return true;
  }
  initialize();
  const auto state = State();
  std::lock_guard<VLock> guard(state->listsLock);
  const auto& main = state->mainDomainIPs;
  return std::find(main.begin(), main.end(), address) != main.end();
}

bool VIPLists::isClientAddress(const VIPAddress& address) {
  initialize();
  const auto state = State();
  std::shared_ptr<const VIPRangeList> list;
  {
    std::lock_guard<VLock> guard(state->listsLock);
    // The pointer is copied under the lock and searched after the lock is released; a concurrent
    // replacement of clientHosts leaves this copy intact.
    list = state->clientHosts;
  }
  return IsInIPList(*list, address);
}

bool VIPLists::isBlackListedAddress(const VIPAddress& address) {
  initialize();
  const auto state = State();
  std::shared_ptr<const VIPRangeList> list;
  bool useRBLServer = false;
  std::string domain;
  {
    std::lock_guard<VLock> guard(state->listsLock);
    list = state->blackListed;
    useRBLServer = state->useRBLServer;
    domain = state->rblServerName;
  }
  // The DNS query below runs without listsLock held, on the values copied here.
  if (IsInIPList(*list, address)) {
    return true;
  }
  if (!useRBLServer || domain.empty()) {
    return false;
  }
  VResult<std::vector<std::uint32_t>> found =
      VDNR::searchAddress(iplists::RBLQueryName(address, domain), kRBLAddressesMax);
  // The address counts as listed only when the first answer equals kRBLListedAddress. A failed
  // lookup or an empty answer counts as not listed.
  return found.ok() && !found.value().empty() && found.value().front() == kRBLListedAddress;
}

bool VIPLists::isTempClient(const VIPAddress& address) {
  if (address.isUnspecified()) {
    return false;
  }
  initialize();
  const auto state = State();
  const std::uint32_t now = iplists::Now();
  std::lock_guard<VLock> guard(state->tableLock);
  for (const iplists::VTempClient& entry : state->tempClientIPs) {
    // An entry whose sessions have ended stays trusted until its expiry passes.
    if (entry.address == address && entry.expiry >= now) {
      return true;
    }
  }
  return false;
}

bool VIPLists::isTrustedAddress(const VIPAddress& address) {
  // A failed address conversion gives 0.0.0.0; it must never be a reason to trust.
  if (address.isUnspecified()) {
    return false;
  }
  return isLocalIPAddress(address) || isClientAddress(address) || isTempClient(address);
}

// ---- Temporary clients -----------------------------------------------------------------

void VIPLists::addTempIP(const VIPAddress& address, bool active) {
  if (address.isUnspecified() || isLocalIPAddress(address) || isClientAddress(address)) {
    return;
  }
  const auto state = State();
  const std::uint32_t now = iplists::Now();
  std::lock_guard<VLock> guard(state->tableLock);
  auto& table = state->tempClientIPs;
  iplists::VTempClient* entry = nullptr;
  // Searches from the end, so if an address has two entries, the later one is used.
  for (std::size_t index = table.size(); index-- > 0;) {
    if (table[index].address == address) {
      entry = &table[index];
      break;
    }
  }
  if (!active) {
    // Only the end of a counted session may start the remaining trust; an end without a
    // login (or a second end) must not create or prolong it.
    if (entry == nullptr || entry->sessions == 0) {
      return;
    }
    // Each login adds a session. For example, two logins then two ends go 1, 2, 1, 0, and only the
    // last end starts the kTempClientSeconds of remaining trust.
    if (--entry->sessions == 0) {
      entry->expiry = now + kTempClientSeconds;
    }
    ServerLog(kLogLowLevel, "address %i is added to temp(%s)", address.text(), "inactive");
    return;
  }
  if (entry == nullptr) {
    // A new address can only take over a slot whose expiry has passed. The table is never grown
    // here, so when no slot has expired the address is not added.
    for (iplists::VTempClient& candidate : table) {
      if (candidate.expiry < now) {
        entry = &candidate;
        break;
      }
    }
    if (entry == nullptr) {
      ServerLog(kLogProblems, "Failed to put the address %i into temp: table is full",
                address.text());
      return;
    }
    *entry = iplists::VTempClient{address, 0, 0};
  } else if (entry->expiry < now) {
    entry->sessions = 0;  // an expired entry keeps no count of its own
  }
  ++entry->sessions;
  entry->expiry = iplists::kActiveExpiry;
  ServerLog(kLogLowLevel, "address %i is added to temp(%s)", address.text(), "active");
}

// ---- Main domain -----------------------------------------------------------------------

namespace {

void LookUpMainDomain(const std::shared_ptr<VIPListsState>& state, const std::string& name) {
  VResult<std::vector<std::uint32_t>> found =
      VDNR::searchAddress(name, VIPLists::kMainDomainAddressesMax);
  if (!found.ok()) {
    ServerLog(kLogFailures, "Failed to resolve main domain '%s': %s", name, found.status().text());
    return;  // the previous list stays
  }
  std::vector<VIPAddress> addresses;
  for (const std::uint32_t address : found.value()) {
    addresses.push_back(VIPAddress::FromIPv4(address));
  }
  const auto& local = state->localIPs;
  for (const VIPAddress& address : addresses) {
    // An address that is neither loopback nor on an interface is only logged; it still goes into
    // the list.
    if (!address.isLoopback() && std::find(local.begin(), local.end(), address) == local.end()) {
      ServerLog(kLogFailures, "main domain IP address %i is not local", address.text());
    }
  }
  std::lock_guard<VLock> guard(state->listsLock);
  state->mainDomainIPs = std::move(addresses);
}

}  // namespace

void VIPLists::updateMainDomainIPAddresses() {
  initialize();
  LookUpMainDomain(State(), ServerDomainName);
}

void VIPLists::updateMainDomainIPAddressesLater() {
  initialize();
  const auto state = State();
  // Holding lookupMutex makes checking lookupRunning and starting the thread one step, so at most
  // one lookup runs at a time.
  std::lock_guard<std::mutex> guard(state->lookupMutex);
  if (state->lookupRunning) {
    return;  // the lookup under way answers for the same name
  }
  if (state->lookupThread.joinable()) {
    // lookupThread must be joined before it is assigned again, since assigning to a joinable
    // std::thread terminates the program.
    state->lookupThread.join();  // finished; only its thread object is left
  }
  state->lookupRunning = true;
  try {
    // The lambda keeps its own shared_ptr to the state and a copy of the name, so a later close()
    // or change of ServerDomainName does not affect a lookup already started.
    state->lookupThread = std::thread([state, name = std::string(ServerDomainName)] {
      // No exception may leave a thread body; the previous list stays, as after a failed
      // lookup.
      try {
        LookUpMainDomain(state, name);
      } catch (const std::exception& error) {
        ServerLog(kLogFailures, "Failed to resolve main domain '%s': %s", name, error.what());
      } catch (...) {
        ServerLog(kLogFailures, "Failed to resolve main domain '%s': %s", name, "exception raised");
      }
      std::lock_guard<std::mutex> done(state->lookupMutex);
      state->lookupRunning = false;
    });
  } catch (const std::exception&) {
    state->lookupRunning = false;
    ServerLog(kLogFailures, "Failed to resolve main domain '%s': %s", ServerDomainName,
              "no thread");
  }
}

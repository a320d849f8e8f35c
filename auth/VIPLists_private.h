#pragma once
// The process-wide state of VIPLists, shared by its files only.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/VIPLists.h"
#include "core/VLock.h"

namespace iplists {

// One entry of the temporary client table. An expiry of all-ones means "active, never
// expires while it is"; `sessions` counts the open sessions of an active entry.
struct VTempClient {
  VIPAddress address;
  std::uint32_t expiry = 0;  // GMT seconds; 0 (long past) for a free entry
  std::uint32_t sessions = 0;
};

inline constexpr std::uint32_t kActiveExpiry = 0xFFFFFFFFu;

struct VIPListsState {
  std::vector<VIPAddress> localIPs;  // set by initialize (or a test); read afterwards

  VLock listsLock{"IP lists"};  // a leaf; guards the fields below
  std::shared_ptr<const VIPRangeList> blackListed = std::make_shared<VIPRangeList>();
  std::shared_ptr<const VIPRangeList> clientHosts = std::make_shared<VIPRangeList>();
  std::vector<VIPAddress> mainDomainIPs;
  bool useRBLServer = false;
  std::string rblServerName;

  VLock tableLock{"IP addresses"};  // a leaf; guards tempClientIPs
  std::array<VTempClient, VIPLists::kTempClientsMax> tempClientIPs{};

  // The main-domain lookup running on its own thread, if any; joined by close().
  std::mutex lookupMutex;      // guards the two fields below
  std::thread lookupThread;    // guarded by lookupMutex
  bool lookupRunning = false;  // guarded by lookupMutex
};

// The state, created by VIPLists::initialize; null before and after.
std::shared_ptr<VIPListsState> State();
std::uint32_t Now();
// The name a DNS black list is asked about (RFC 5782): the reversed octets, or the reversed
// nibbles of an IPv6 address, then the domain.
std::string RBLQueryName(const VIPAddress& address, std::string_view domain);
bool IsUnspecifiedOrLoopback(const VIPAddress& address);

}  // namespace iplists

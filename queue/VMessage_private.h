#pragma once
// Class-wide state of VMessage and the records of its enqueuer and dequeuer, shared by its
// source files only.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/VLock.h"
#include "core/VLog.h"
#include "queue/VAddress.h"
#include "queue/VMessage.h"

struct VMessageState {
  // Created by VMessage::init, disposed of by VMessage::close (main thread, no other user).
  std::unique_ptr<VLock> mainLock;         // "message queue": allMessages
  std::unique_ptr<VLock> heavyOpenerLock;  // "heavy file opener"
  std::unique_ptr<VLock> lightOpenerLock;  // "light file opener": handles, uses, nOpenMessages
  std::list<std::shared_ptr<VMessage>> allMessages;  // guarded by mainLock
  std::int32_t nOpenMessages = 0;                    // guarded by lightOpenerLock
};

VMessageState& MessageState();

// ---- The enqueuer's routes while it reads one file (VMessage_Creator.cpp) ------------------

class VModule;

inline constexpr char tDiscarded[] = "message discarded without processing";
inline constexpr char tBlackListed[] = "address is blacklisted";
inline constexpr char tTooManyHops[] = "too many hops";

// The addresses of one route for one host text: the host a module chose, or the report of
// the addresses of a route without module. Linked through the addresses' batch links.
struct tempBatch {
  std::string name;
  VBatchAddressList addresses;
};

enum class VTempRouteKind : std::uint8_t { kModule, kNone, kTooManyHops };

struct tempRoute {
  VModule* module = nullptr;  // not owned
  VTempRouteKind kind = VTempRouteKind::kNone;
  std::list<tempBatch> batches;  // newest first
};

// Routes are found by module, batches by exact host text; new ones go to the head, and
// addresses to the tail of their batch, so a batch keeps the order of the envelope.
struct VTempRoutes {
  std::list<tempRoute> routes;  // newest first
  // Finds a route's batch for a host without walking the lists: a message with thousands
  // of recipients on as many hosts must not take quadratic time.
  std::map<std::tuple<VModule*, VTempRouteKind, std::string>, tempBatch*, std::less<>> index;
  VTempRoutes() = default;
  ~VTempRoutes();  // unlinks whatever is still listed
  VTempRoutes(const VTempRoutes&) = delete;
  VTempRoutes& operator=(const VTempRoutes&) = delete;
};

void AddTempRoute(VAddress* address, VModule* module, std::string_view host, VTempRoutes& routes);
// Unlinks every address from its batch and forgets the lists; the addresses stay with their
// message.
void ClearTempRoutes(VTempRoutes& routes);

// ---- The dequeuer's records (VMessage_Dequeue.cpp, VMessage_Report.cpp) --------------------

// One finished address.
struct addressDone {
  VAddress* theAddress = nullptr;  // owned by its message
  VAddressStatus status = VAddressStatus::kWaiting;
  std::optional<std::string> report;
  VModule* theModule = nullptr;  // not owned; none for the enqueuer
};

// One message with finished addresses waiting for the dequeuer thread.
struct messageDone {
  std::vector<addressDone> addresses;  // in the order reported
  std::uint32_t firstDoneTime = 0;     // 0 when created for the message's last address
  std::shared_ptr<VMessage> theMessage;
};

// GMT seconds as the dequeuer sees them (the clock given to startDequeuer).
std::uint32_t DequeuerNow();
// "delayed", "delivered", "relayed", "failed"; empty for any other status.
std::string_view GetActionName(VAddressStatus status);
// "2.0.0", "2.1.0", "5.0.0"; empty for any other status.
std::string_view GetStatusCode(VAddressStatus status);
// Rewrites the envelope lines of a record's addresses and generates its reports (in
// VMessage_Report.cpp). Dequeuer thread, without the dequeuer's lock.
void ProcessMessageDone(messageDone& record);
// Keeps the message's file for the next start; takes the dequeuer's lock.
void MarkGivenBack(VMessage& message);

// Level of the "DEQUEUER" log source; "DequeuerLogLevel" of the main settings.
int DequeuerLogLevel();
template <typename... Args>
void DequeuerLog(int level, std::string_view format, const Args&... args) {
  if (level <= DequeuerLogLevel()) {
    LogLine("DEQUEUER", nullptr, level, format, args...);
  }
}

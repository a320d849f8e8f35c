#pragma once
// The state the SMTP delivery channels share: the host queue, the channels' dispatcher, the
// hosts being served and the settings. Used by VSMTPOutput's own files only.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/VLock.h"
#include "net/VStreamDispatch.h"
#include "queue/VHost.h"
#include "queue/VHostsQueue.h"
#include "smtp/VSMTPRelays.h"

class VSMTP;
class VSMTPOutput;

// Why a channel gave up on a relay's greeting or reply; logged and put into the reports.
inline constexpr std::string_view tNoPrompt = "no SMTP prompt at the host";
inline constexpr std::string_view tBadPrompt = "bad SMTP prompt at the host";
inline constexpr std::string_view tReplyTimeOut = "no complete reply in time";
inline constexpr std::string_view tReplyTooLong = "reply too long";
inline constexpr std::string_view tNoTLS = "TLS is required but the host does not offer it";
inline constexpr std::string_view tTLSFailed = "TLS is required but could not be started";

// A relay and its addresses. Channels of one host share it; it is replaced as a whole, under
// the channels lock, and never changed once made, so a reader needs no lock after taking it.
struct relayInfo {
  std::string name;
  std::vector<VIPAddress> addresses;  // in the order they are tried
  std::uint16_t port = 25;
};

// One destination host being served, with the channels serving it.
struct outputHost {
  VHost* host = nullptr;  // the queue's host, held active; null for the wakeup channel
  std::string name;       // the host (or the backup server) name
  bool isWakeup = false;
  // Guarded by the channels lock.
  std::int32_t nChannels = 0;
  std::vector<VSMTPOutput*> channels;  // the first one found the relay
  std::uint32_t lastChannelFailureTime = 0;
  std::uint32_t lastBatchTaken = 0;
  std::shared_ptr<const relayInfo> relay;
};

// Delivery settings; atomics, read by every channel, kept across restarts.
struct VSMTPOutputSettings {
  static constexpr std::int32_t kDefaultMaxOutputChannels = 50;
  static constexpr std::int32_t kDefaultMaxAttemptsTime = 21600;
  static constexpr std::int32_t kDefaultDelayFailedTime = 1800;
  static constexpr std::int32_t kDefaultChannelsPerHost = 1;
  static constexpr std::int32_t kDefaultStartParallel = 60;
  static constexpr std::int32_t kDefaultWakeupInterval = 1800;
  static constexpr std::int32_t kDefaultDelayFailedFrom = 1800;
  static constexpr std::int32_t kDefaultDelayFailedRecipient = 3600;
  static constexpr std::int32_t kDefaultRelayPort = 25;
  static constexpr std::int32_t kDefaultConnectTimeout = 60;
  static constexpr std::int32_t kDefaultRelayReplyTimeout = 300;

  std::atomic<std::int32_t> maxOutputChannels{kDefaultMaxOutputChannels};
  std::atomic<std::int32_t> maxAttemptsTime{kDefaultMaxAttemptsTime};
  std::atomic<std::int32_t> delayFailedTime{kDefaultDelayFailedTime};
  std::atomic<std::int32_t> channelsPerHost{kDefaultChannelsPerHost};
  std::atomic<std::int32_t> startParallel{kDefaultStartParallel};
  std::atomic<bool> sendWakeups{false};
  std::atomic<std::int32_t> wakeupInterval{kDefaultWakeupInterval};
  std::atomic<std::int32_t> delayFailedFrom{kDefaultDelayFailedFrom};
  std::atomic<std::int32_t> delayFailedRecipient{kDefaultDelayFailedRecipient};
  std::atomic<std::int32_t> relayPort{kDefaultRelayPort};
  std::atomic<std::int32_t> connectTimeout{kDefaultConnectTimeout};
  std::atomic<std::int32_t> replyTimeout{kDefaultRelayReplyTimeout};
  std::atomic<bool> requireTLSForeignServer{false};
  std::atomic<bool> mtaSTSOutgoing{true};
  std::atomic<VRelayAddressOrder> relayAddressOrder{VRelayAddressOrder::kIPv4First};
  mutable std::mutex backupLock;  // a leaf
  std::string backupServer;
  // "host" or "host:port", guarded by backupLock
  std::string requireTLSDomains;  // guarded by backupLock

  std::string backupServerName() const {
    std::lock_guard<std::mutex> guard(backupLock);
    return backupServer;
  }
  std::string requireTLSDomainList() const {
    std::lock_guard<std::mutex> guard(backupLock);
    return requireTLSDomains;
  }
};

VSMTPOutputSettings& OutputSettings();

// What runs between start() and close().
struct VSMTPOutputState {
  VSMTP* smtpModule = nullptr;
  std::unique_ptr<VHostsQueue> theQueue;
  std::unique_ptr<VStreamDispatch> outChannels;
  VLock channelsLock{"SMTP output channels"};
  std::atomic<bool> stopFlag{false};
  std::thread senderThread;
  std::thread wakenerThread;
  std::mutex wakenerMutex;  // with wakenerStop: how close() ends the wakener
  std::condition_variable wakenerStop;
  bool wakenerStopRequested = false;                      // guarded by wakenerMutex
  std::list<std::shared_ptr<outputHost>> outputHosts;     // guarded by channelsLock
  bool wakeupRunning = false;                             // guarded by channelsLock
  std::mutex etrnLock;                                    // a leaf
  std::map<std::string, std::uint32_t> lastDomainWakeup;  // guarded by etrnLock

  std::uint32_t now() const { return theQueue->now(); }
};

// Reads the MTA-STS policies kept in the queue folder into the shared cache (start).
void OpenMTASTSCache(VSMTP& module);

// The running state, or null when delivery is stopped.
std::shared_ptr<VSMTPOutputState> OutputState();

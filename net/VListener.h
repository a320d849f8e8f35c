#pragma once
// VListener: one listening TCP port of a module, with the acceptor thread that hands every
// accepted connection to the listener's VStreamDispatch. The port, the bind address, the
// channel limit and the limit per peer address are settings; changing them opens, closes or
// moves the port while the server runs. A port that cannot be bound is retried until it can.
// A connection turned away (all channels busy, or its address holds too many) gets the
// owner's busy reply before it is closed; so does one that would take a descriptor of the
// reserve kept for files (OpenFilesReserve). When accept() fails for want of descriptors or
// memory, the port stays open (nobody else can take it, and the connections waiting stay
// queued): the acceptor pauses, a little longer after each failure, and logs the episode
// once when it begins and once when it ends.
//
// Threads: settings arrive on the main thread (start-up) or on HTTP session threads; the
// acceptor thread only reads its socket and the stop pipe and posts to the dispatcher.
// mainLock_ ("ListenerMain") serialises settings changes and the start and stop of the
// acceptor; it is taken before the dispatcher's lock, never after it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VLock.h"
#include "core/VModule.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "net/VSocket.h"
#include "net/VStreamDispatch.h"

// The line a turned-away connection is sent (CR LF included), for kAllChannelsBusy or
// kAddressBusy; the protocol's owner knows its words. Called on the acceptor thread.
using VBusyReply = std::function<std::string(VAdmission reason)>;
// Whether connections from an address are free of the limit per address.
using VExemptCheck = std::function<bool(const VIPAddress& address)>;

// Loopback peers (127/8, ::1) and the hosts the installed trust check names (the IP lists:
// this machine, client hosts, recent POP3 logins): a server's own networks, load tools and
// submission hosts.
bool IsExemptFromAddressLimit(const VIPAddress& address);
// The IP lists stand above the transport, so the server installs their check here at start;
// until then only loopback peers are exempt.
using VTrustCheck = bool (*)(const VIPAddress& address);
void SetTrustedAddressCheck(VTrustCheck check);

class VListener {
 public:
  // Settings keys of the listener's sub-dictionary.
  static constexpr const char* keyMaxInputChannels = "MaxInputChannels";
  static constexpr const char* keyMaxChannelsPerAddress = "MaxChannelsPerAddress";
  static constexpr const char* keyPortNumber = "PortNumber";
  static constexpr const char* keyAddress = "Address";
  static constexpr const char* keyProxyProtocol = "ProxyProtocol";
  static constexpr const char* keyProxyProtocolTimeOut = "ProxyProtocolTimeOut";
  static constexpr std::int32_t kMaxChannelLimit = 100000;
  static constexpr std::int32_t kDefaultChannelsPerAddress = 20;
  static constexpr auto kBindRetryDelay = std::chrono::seconds(60);
  // The pause after an accept() that failed for want of descriptors or memory: the first,
  // doubled after each failure in a row up to the longest.
  static constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(100);
  static constexpr auto kAcceptPauseLongest = std::chrono::milliseconds(1000);
  static constexpr std::size_t kAddressTextMax = 45;       // INET6_ADDRSTRLEN without the NUL
  static constexpr std::int32_t kDefaultProxyTimeOut = 5;  // seconds; a TCP resend fits
  static constexpr std::int32_t kMaxProxyTimeOut = 60;
  // What the keys accept; setSettings reads with these ranges.
  static constexpr VSettingRule ruleMaxInputChannels =
      VSettingRule::Number(keyMaxInputChannels, 0, kMaxChannelLimit);
  static constexpr VSettingRule ruleMaxChannelsPerAddress =
      VSettingRule::Number(keyMaxChannelsPerAddress, 0, kMaxChannelLimit);
  static constexpr VSettingRule rulePortNumber = VSettingRule::Number(keyPortNumber, 1, 65535);
  static constexpr VSettingRule ruleAddress = VSettingRule::Text(keyAddress, kAddressTextMax);
  static constexpr VSettingRule ruleProxyProtocol = VSettingRule::List(keyProxyProtocol);
  static constexpr VSettingRule ruleProxyProtocolTimeOut =
      VSettingRule::Seconds(keyProxyProtocolTimeOut, 1, kMaxProxyTimeOut);
  static constexpr VSettingRule settingRules[] = {rulePortNumber,       ruleAddress,
                                                  ruleMaxInputChannels, ruleMaxChannelsPerAddress,
                                                  ruleProxyProtocol,    ruleProxyProtocolTimeOut};

  // `portNumber` is the module's default port; 0 means the owner gives the default with
  // setSettings(port, maxStreams). The listener starts closed (channel limit 0).
  // `module` is not owned and must outlive the listener. Without `busyReply`, a connection
  // turned away is closed without a word.
  VListener(VModule* module, std::uint16_t portNumber, VStreamFactory factory,
            VBusyReply busyReply = {});
  // Closes the listener if close() has not been called.
  ~VListener();
  VListener(const VListener&) = delete;
  VListener& operator=(const VListener&) = delete;

  VModule* module() const { return theModule_; }
  VStreamDispatch& dispatcher() { return *dispatcher_; }

  // Applies a listener sub-dictionary: "MaxInputChannels" (0 to 100,000),
  // "MaxChannelsPerAddress" (0 to 100,000, 0 for no limit), "PortNumber" (1 to 65535) and
  // "Address" (an IPv4 or IPv6 address; "::" for both families, "0.0.0.0" for every IPv4
  // interface, empty for the default: both families, or IPv4 alone on a system without
  // IPv6); a missing key keeps the current value.
  // "ProxyProtocol" (the trusted proxies, addresses or networks) and "ProxyProtocolTimeOut"
  // (1 to 60 seconds) are read whole: a missing key turns the PROXY protocol off.
  // False, with nothing applied, when a value is out of range.
  bool setSettings(const VSettings* settings);
  // The owner's defaults, for settings without a listener sub-dictionary: also the default
  // limit per address. A port of 0 keeps the current port.
  bool setSettings(std::uint16_t port, std::int32_t maxStreams);
  // "MaxInputChannels" and "MaxChannelsPerAddress", plus "PortNumber" and "Address" when
  // they differ from the defaults.
  VSettings getSettings() const;

  // Moves, opens or closes the port as the values require; no `address` is the default
  // (every interface of both families). The listen backlog follows the channel limit
  // (ListenBacklogFor in net/VTCP.h); an open port takes a new one at once. Always true.
  bool applyNewSettings(std::uint16_t port, std::int32_t maxStreams,
                        std::optional<VIPAddress> address);

  // Whether the acceptor thread runs (listening or waiting to retry a bind).
  bool isAccepting() const;
  // Whether the listening socket is open right now.
  bool isListening() const { return listening_.load(std::memory_order_acquire); }
  // How often binding the port has failed since the listener was created.
  std::uint32_t bindFailures() const { return bindFailures_.load(std::memory_order_acquire); }
  // How often accept() has failed for want of descriptors or memory.
  std::uint32_t acceptFailures() const { return acceptFailures_.load(std::memory_order_acquire); }

  std::uint16_t portNumber() const;
  // Created without a default port: the port is a setting of its own (a page field).
  bool hasChangeablePort() const { return changablePort_; }
  // The "Address" setting; none for the default.
  std::optional<VIPAddress> address() const;
  std::int32_t maxStreams() const { return dispatcher_->getMaxStreams(); }
  std::int32_t maxChannelsPerAddress() const {
    return maxChannelsPerAddress_.load(std::memory_order_acquire);
  }
  // Caps the limit per address at 1/`divisor` of the channel limit as well (at least one
  // channel), whatever "MaxChannelsPerAddress" says; 0: no such cap. For ports that strangers
  // use before any login (SMTP, POP3): otherwise a few addresses could hold every channel.
  // The exemptions of the limit per address stay.
  void setAddressShare(std::int32_t divisor) {
    addressShare_.store(divisor, std::memory_order_release);
  }
  // The limit per address in force for a client that is not exempt: 0 for none.
  std::int32_t effectiveChannelsPerAddress() const;

  // ---- PROXY protocol (VListener_Proxy.cpp) ---------------------------------------------

  // The trusted proxies of a settings value: an array of addresses and networks, or one
  // text of them separated by commas or blanks (a page field). Nothing for a missing value;
  // std::nullopt when an entry is not an address or network.
  static std::optional<std::vector<VIPNetwork>> ParseProxyList(const VSettingsValue* value);
  static std::optional<std::vector<VIPNetwork>> ParseProxyList(std::string_view text);
  // The trusted proxies: connections from them start with a PROXY protocol header, and
  // connections from anywhere else are closed. Empty: the protocol is off.
  std::vector<VIPNetwork> trustedProxies() const;
  std::int32_t proxyTimeOut() const;  // seconds
  // Applies both at once (also for a page); connections already open go on as they were.
  void setProxyProtocol(std::vector<VIPNetwork> proxies, std::int32_t timeOutSeconds);

  // Descriptors kept free beside the connections: files, mailboxes, DNS, the log.
  static constexpr std::int64_t kOpenFilesMargin = 1024;
  // The descriptors no accepted connection may take under the open-file limit `limit`:
  // kOpenFilesMargin, or a quarter of a limit too small for it. Descriptors are numbered
  // lowest free first, so a connection whose number falls among the top `reserve` numbers
  // is turned away, and connections never hold more than the limit minus the reserve.
  static std::int64_t OpenFilesReserve(std::int64_t limit);
  // The open-file limit the channel limits of every listener need: their sum plus
  // kOpenFilesMargin. Any thread.
  static std::int64_t OpenFilesNeeded();
  // Logs the warning below when the open-file limit is short of OpenFilesNeeded(): called
  // once the server's ports are set up; from then on every new high of the channels is
  // checked as it is set.
  static void CheckOpenFilesLimit();
  // The warning logged when `limit` is below `needed`; empty when it is not.
  static std::string OpenFilesWarning(std::int64_t limit, std::int64_t needed);

  // Ends the acceptor thread and closes the port; connections already open go on.
  void stopAcceptor();
  // stopAcceptor, then closes the dispatcher (aborting every session).
  void close();

  // For tests, while the acceptor is stopped: shorter waits between bind attempts, and
  // another judge of which addresses the limit per address spares.
  void setBindRetryDelay(std::chrono::milliseconds delay) { bindRetryDelay_ = delay; }
  void setExemptCheck(VExemptCheck check) { isExempt_ = std::move(check); }

 private:
  template <typename... Args>
  void log(int level, std::string_view format, const Args&... args) const {
    if (theModule_ != nullptr)
      theModule_->log(level, format, args...);
  }
  void stopAcceptorLocked();
  // Counts this listener's channel limit in the process-wide sum as `channels` and logs
  // when the open-file limit falls short of the sum. Called with mainLock_ held.
  void countChannelsLocked(std::int32_t channels);
  void runAcceptor(std::uint16_t port, std::optional<VIPAddress> address);
  // Binds the port and serves it until told to stop or until accepting fails; false when
  // the port could not be opened.
  bool listenOn(std::uint16_t port, std::optional<VIPAddress> address);
  void acceptConnections(int listenSocket, const std::string& where);
  // Calls listen() again when the channel limit asks for another backlog than `current`.
  void updateBacklog(int listenSocket, int& current, const std::string& where);
  // What the acceptor does after acceptConnection: take the next connection, pause for
  // want of descriptors or memory (acceptPause_), or open the listening socket again.
  enum class VAccepted { kNext, kPause, kReopen };
  // Takes one waiting connection and hands it over or turns it away.
  VAccepted acceptConnection(int listenSocket, const std::string& where);
  // accept() failed for want of descriptors or memory: the pause grows, and the first
  // failure of an episode is logged.
  void acceptStarved(const std::string& where, int error);
  // Whether the connection on `descriptor` must be turned away to keep the reserve of
  // descriptors; the start and the end of such an episode are logged once each.
  bool takesReservedDescriptor(int descriptor, const VIPAddress& remote, const std::string& where);
  // The limit per address that applies to `remote`: 0 when it is exempt.
  std::int32_t addressLimitFor(const VIPAddress& remote) const;
  void turnAway(VSocket& connection, VAdmission reason);
  // With the PROXY protocol on, whether `remote` is one of the trusted proxies; always true
  // with it off. Called on the acceptor thread.
  bool admitsProxyPeer(const VIPAddress& remote) const;
  // Reads "ProxyProtocol" and "ProxyProtocolTimeOut" of `settings`; false when one is bad.
  static bool ReadProxySettings(const VSettings& settings, std::vector<VIPNetwork>& proxies,
                                std::int32_t& timeOut);
  // Adds both keys to `settings` while the protocol is on.
  void addProxySettings(VSettings& settings) const;
  bool waitForStop(std::chrono::milliseconds delay);
  void wakeAcceptor();
  void drainWakePipe();

  VModule* theModule_;  // not owned; outlives the listener
  mutable VLock mainLock_{"ListenerMain"};
  std::unique_ptr<VStreamDispatch> dispatcher_;
  const VBusyReply busyReply_;                        // set once; read by the acceptor
  VExemptCheck isExempt_ = IsExemptFromAddressLimit;  // read by the acceptor
  // Set by the settings, read by the acceptor for every connection.
  std::atomic<std::int32_t> maxChannelsPerAddress_{kDefaultChannelsPerAddress};
  std::atomic<std::int32_t> addressShare_{0};  // set once by the owner; see setAddressShare
  std::uint16_t defaultPort_;                  // guarded by mainLock_
  std::uint16_t portNumber_;           // guarded by mainLock_; read by the acceptor it started
  std::optional<VIPAddress> address_;  // guarded by mainLock_; none for the default
  bool changablePort_;                 // created without a default port
  std::thread acceptorThread_;         // guarded by mainLock_
  std::atomic<bool> stopFlag_{false};  // tells the acceptor thread to end
  std::atomic<bool> listening_{false};
  std::atomic<int> backlog_{15};  // set by the settings, applied by the acceptor
  int listenedBacklog_ = 0;       // the acceptor thread's only: the backlog now in force
  std::atomic<std::uint32_t> bindFailures_{0};
  std::atomic<std::uint32_t> acceptFailures_{0};
  // The acceptor thread's only: the pause after the last failed accept() (zero when the
  // last one succeeded), and whether connections are being turned away for the reserve.
  std::chrono::milliseconds acceptPause_{0};
  bool reserveReached_ = false;
  std::chrono::milliseconds bindRetryDelay_ = kBindRetryDelay;
  // Set by the settings, read by the acceptor for every connection.
  mutable std::mutex proxyLock_;                      // a leaf lock
  std::vector<VIPNetwork> proxies_;                   // guarded by proxyLock_
  std::int32_t proxyTimeOut_ = kDefaultProxyTimeOut;  // guarded by proxyLock_
  VSocket wakeRead_;  // a byte written to wakeWrite_ wakes the acceptor
  VSocket wakeWrite_;
  bool closed_ = false;               // guarded by mainLock_
  std::int32_t countedChannels_ = 0;  // guarded by mainLock_; in the process-wide sum
};

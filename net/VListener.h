#pragma once
// VListener: one listening TCP port of a module, with the acceptor thread that hands every
// accepted connection to the listener's VStreamDispatch. The port, the bind address and the
// channel limit are settings; changing them opens, closes or moves the port while the
// server runs. A port that cannot be bound is retried until it can.
//
// Threads: settings arrive on the main thread (start-up) or on HTTP session threads; the
// acceptor thread only reads its socket and the stop pipe and posts to the dispatcher.
// mainLock_ ("ListenerMain") serialises settings changes and the start and stop of the
// acceptor; it is taken before the dispatcher's lock, never after it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "core/VLock.h"
#include "core/VModule.h"
#include "core/VSettings.h"
#include "net/VSocket.h"
#include "net/VStreamDispatch.h"

class VListener {
 public:
  // Settings keys of the listener's sub-dictionary.
  static constexpr const char* keyMaxInputChannels = "MaxInputChannels";
  static constexpr const char* keyPortNumber = "PortNumber";
  static constexpr const char* keyAddress = "Address";
  static constexpr std::int32_t kMaxChannelLimit = 500;
  static constexpr auto kBindRetryDelay = std::chrono::seconds(60);

  // `portNumber` is the module's default port; 0 means the owner gives the default with
  // setSettings(port, maxStreams). The listener starts closed (channel limit 0).
  // `module` is not owned and must outlive the listener.
  VListener(VModule* module, std::uint16_t portNumber, VStreamFactory factory);
  // Closes the listener if close() has not been called.
  ~VListener();
  VListener(const VListener&) = delete;
  VListener& operator=(const VListener&) = delete;

  VModule* module() const { return theModule_; }
  VStreamDispatch& dispatcher() { return *dispatcher_; }

  // Applies a listener sub-dictionary: "MaxInputChannels" (0 to 500), "PortNumber" (1 to
  // 65535) and "Address" (IPv4, empty for every interface); a missing key keeps the current
  // value. False, with nothing applied, when a value is out of range.
  bool setSettings(const VSettings* settings);
  // The owner's defaults, for settings without a listener sub-dictionary. A port of 0 keeps
  // the current port.
  bool setSettings(std::uint16_t port, std::uint16_t maxStreams);
  // "MaxInputChannels", plus "PortNumber" and "Address" when they differ from the defaults.
  VSettings getSettings() const;

  // Moves, opens or closes the port as the values require. Always true.
  bool applyNewSettings(std::uint16_t port, std::uint16_t maxStreams, std::uint32_t address);

  // Whether the acceptor thread runs (listening or waiting to retry a bind).
  bool isAccepting() const;
  // Whether the listening socket is open right now.
  bool isListening() const { return listening_.load(std::memory_order_acquire); }
  // How often binding the port has failed since the listener was created.
  std::uint32_t bindFailures() const { return bindFailures_.load(std::memory_order_acquire); }

  std::uint16_t portNumber() const;
  std::uint32_t address() const;
  std::int32_t maxStreams() const { return dispatcher_->getMaxStreams(); }

  // Ends the acceptor thread and closes the port; connections already open go on.
  void stopAcceptor();
  // stopAcceptor, then closes the dispatcher (aborting every session).
  void close();

  // Shorter waits between bind attempts, for tests.
  void setBindRetryDelay(std::chrono::milliseconds delay) { bindRetryDelay_ = delay; }

 private:
  template <typename... Args>
  void log(int level, std::string_view format, const Args&... args) const {
    if (theModule_ != nullptr)
      theModule_->log(level, format, args...);
  }
  void stopAcceptorLocked();
  void runAcceptor(std::uint16_t port, std::uint32_t address);
  void acceptConnections(int listenSocket);
  bool waitForStop(std::chrono::milliseconds delay);
  void wakeAcceptor();
  void drainWakePipe();

  VModule* theModule_;  // not owned; outlives the listener
  mutable VLock mainLock_{"ListenerMain"};
  std::unique_ptr<VStreamDispatch> dispatcher_;
  std::uint16_t defaultPort_;          // guarded by mainLock_
  std::uint16_t portNumber_;           // guarded by mainLock_; read by the acceptor it started
  std::uint32_t address_ = 0;          // guarded by mainLock_; read by the acceptor it started
  bool changablePort_;                 // created without a default port
  std::thread acceptorThread_;         // guarded by mainLock_
  std::atomic<bool> stopFlag_{false};  // tells the acceptor thread to end
  std::atomic<bool> listening_{false};
  std::atomic<std::uint32_t> bindFailures_{0};
  std::chrono::milliseconds bindRetryDelay_ = kBindRetryDelay;
  VSocket wakeRead_;  // a byte written to wakeWrite_ wakes the acceptor
  VSocket wakeWrite_;
  bool closed_ = false;  // guarded by mainLock_
};

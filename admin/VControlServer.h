#pragma once
// VControlServer: the running server's end of the control socket, through which zelmora-admin
// applies its commands to the live domains, accounts and queue. The socket lives in the base
// directory with mode 0600; it appears under its name only once that mode is set (it is bound
// in a private folder and renamed into place, which also replaces a socket a crashed server
// left), and it is removed when the server stops.
//
// One thread accepts and serves one client at a time, so commands are applied one after the
// other. A client whose user is not the server's own effective user is refused (and logged);
// a request is bounded in every size and must arrive whole within kReadDeadlineMs, so a stuck
// or hostile client cannot hold the thread. Started and stopped on the main thread.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "admin/VControlProtocol.h"
#include "core/VFileDescriptor.h"

class VControlServer {
 public:
  // Applies one request of a client of user `uid`; called on the server's thread.
  using Handler = std::function<VControlReply(const VControlRequest&, uid_t uid)>;

  static constexpr int kReadDeadlineMs = 10000;   // for the whole request
  static constexpr int kWriteDeadlineMs = 10000;  // for the whole reply

  // Listens on tSocketName in `directory` ("" for the current one). Null, logged, when the
  // socket cannot be made; the server then runs without it.
  static std::unique_ptr<VControlServer> Start(const std::string& directory, Handler handler);

  VControlServer(const VControlServer&) = delete;
  VControlServer& operator=(const VControlServer&) = delete;
  // Stops the thread (a client being read is dropped) and removes the socket.
  ~VControlServer();

  const std::string& socketPath() const { return socketPath_; }

 private:
  VControlServer(VFileDescriptor listener, std::string socketPath, Handler handler);
  void serve();  // the thread body
  void serveClient(VFileDescriptor client);
  // Reads the request of `client`; false when it closed, timed out, the server stops, or it
  // was refused (then the reply went out already).
  bool readRequest(int client, VControlRequest& request);

  VFileDescriptor listener_;
  VFileDescriptor stopRead_;
  VFileDescriptor stopWrite_;
  std::string socketPath_;
  Handler handler_;
  std::thread thread_;
};

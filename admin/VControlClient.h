#pragma once
// The zelmora-admin end of the control socket: sends one request to the running server and
// reads its reply. Main thread of zelmora-admin only.

#include <optional>
#include <string>

#include "admin/VControlProtocol.h"

struct VControlAnswer {
  bool reached = false;                // the connection was made
  std::optional<VControlReply> reply;  // none when the exchange failed
  std::string error;                   // why, when there is no reply
};

// Connects to the control socket in `directory`, sends `request` and waits for the reply.
VControlAnswer SendControlRequest(const std::string& directory, const VControlRequest& request);

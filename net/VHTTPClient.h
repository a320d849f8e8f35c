#pragma once
// VHTTPClient: outbound HTTPS requests, small and strict, for the ACME client: one
// connection per request ("Connection: close"), TLS with the server's certificate checked
// against a trust file (PEM) or the system's store and against the URL's host, a deadline
// over the whole exchange and a cap on the body. Any thread; one object may be used by one
// thread at a time.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VStatus.h"
#include "net/VHTTPResponse.h"

struct VHTTPClientOptions {
  std::string trustFile;    // absolute path; empty: the system's trust store
  int timeOutSeconds = 30;  // connect, handshake, request and response together
  std::size_t bodyMax = 1024 * 1024;
  // The host's addresses; unset: the system's resolver. Mail-side fetches (MTA-STS policies)
  // pass the mail resolver, which knows the names the MX lookups see.
  std::function<VResult<std::vector<VIPAddress>>(const std::string& host)> resolve = nullptr;
};

class VHTTPClient {
 public:
  explicit VHTTPClient(VHTTPClientOptions options) : options_(std::move(options)) {}
  virtual ~VHTTPClient() = default;
  VHTTPClient(const VHTTPClient&) = delete;
  VHTTPClient& operator=(const VHTTPClient&) = delete;

  // Sends `method` ("GET", "HEAD", "POST") to `url` (https only) and reads the response. An
  // error (with the step and the reason: "cannot resolve", "failed to connect", the TLS
  // error, "time-out", a broken response) when no response came; any status is a response.
  virtual VResult<VHTTPClientResponse> request(std::string_view method, std::string_view url,
                                               std::string_view body = {},
                                               std::string_view contentType = {},
                                               std::string_view accept = {});
  // Ends a request under way on another thread (shutdown).
  void abort() { abortFlag_.store(true, std::memory_order_release); }

 private:
  VHTTPClientOptions options_;
  std::atomic<bool> abortFlag_{false};
};

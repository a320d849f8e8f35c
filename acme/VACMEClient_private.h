#pragma once
// Shared by the VACMEClient files only.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "acme/VACMEClient.h"

struct VACMEDirectory {
  nlohmann::json entries;  // the directory object as the CA sent it
};

// One answer of the CA.
struct VACMEReply {
  int status = 0;
  nlohmann::json body;  // null when the body is not JSON (a certificate chain)
  std::string text;     // the body's bytes
  std::string location;
  int retryAfter = 0;  // seconds; 0 when not given

  bool isProblem() const;
  // "urn:ietf:params:acme:error:badNonce" and the like; empty when not a problem document.
  std::string problemType() const;
  // A line for the log: the status, the problem's type and detail.
  std::string describe() const;
  std::string state() const;  // the object's "status", empty without one
};

// Retry-After as delta seconds (the only form the CAs send; an HTTP date counts as 0).
int ParseRetryAfter(std::string_view value);
// Seconds since the epoch of an RFC 3339 time ("2025-01-02T04:00:00Z", with optional
// fractions and offset); nullopt when it is not one.
std::optional<std::time_t> ParseRFC3339(std::string_view text);

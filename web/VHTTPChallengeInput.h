#pragma once
// VHTTPChallengeInput: a session of the HTTP module's "ACMEListener", the port 80 an ACME
// CA's HTTP-01 validation comes to. It answers "GET /.well-known/acme-challenge/<token>"
// from the ACME client's open challenges (acme/VACMEChallenges) and nothing else: every
// other document is "not found", so the port shows no site and takes no login.

#include <string>
#include <string_view>

#include "web/VHTTPInput.h"

class VHTTPChallengeInput : public VHTTPInput {
 protected:
  std::string directoryName() const override;
  void retrieveFromSite() override;
};

#pragma once
// VHTTPUserInput: a session of the user port. Serves the files of "WebUser"; no realms and
// no authentication.

#include <string>

#include "web/VHTTPInput.h"

class VHTTPUserInput : public VHTTPInput {
 public:
  static constexpr const char* tFolderName = "WebUser";

 protected:
  std::string directoryName() const override;
  void retrieveFromSite() override;
};

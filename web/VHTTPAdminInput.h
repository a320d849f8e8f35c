#pragma once
// VHTTPAdminInput: a session of the administrator port. Serves the files of "WebAdmin" and
// the pages of four realms, each open only to accounts holding its access right:
// "Settings", "Monitor", "Accounts" and "Master". A change comes as a POST whose body holds
// the login's form token; a GET only reads.

#include <string>
#include <string_view>

#include "web/VHTTPInput.h"

class VHTTPAdminInput : public VHTTPInput {
 public:
  static constexpr const char* tFolderName = "WebAdmin";

 protected:
  std::string directoryName() const override;
  void retrieveFromSite() override;
  bool takesForms() const override { return true; }
  // The pages of a realm take forms; the files beside them do not.
  bool takesPost(std::string_view target) const override;
  // Puts the navigation of VAdminNavigation under the page's header, fitted to the login.
  void completePage(VTemplate& page) override;
};

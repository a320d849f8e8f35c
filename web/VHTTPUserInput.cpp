#include "web/VHTTPUserInput.h"

#include "core/VServer.h"

std::string VHTTPUserInput::directoryName() const {
  return JoinPath(ApplicationDirectoryName, tFolderName);
}

void VHTTPUserInput::retrieveFromSite() {
  std::string_view name = documentName_;
  if (name.empty() || name.front() != '/') {
    return;
  }
  retrieveStaticFile(name.substr(1));
}

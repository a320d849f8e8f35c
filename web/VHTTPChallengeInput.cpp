#include "web/VHTTPChallengeInput.h"

#include "acme/VACMEChallenges.h"
#include "core/VServer.h"
#include "web/VHTTPUserInput.h"

std::string VHTTPChallengeInput::directoryName() const {
  // The user site's folder, for its error page only: no file of it is ever served here.
  return JoinPath(ApplicationDirectoryName, VHTTPUserInput::tFolderName);
}

void VHTTPChallengeInput::retrieveFromSite() {
  std::optional<std::string> answer = VACMEChallenges::AnswerForPath(documentName_);
  if (answer) {
    log(kLogLowLevel, "ACME challenge answered: %s", documentName_);
  } else {
    // A plain 404 for anything else: no page of a site, whatever the name looks like.
    resultCode_ = 404;
    resultText_ = "Not found";
  }
  response_ = VTemplate(answer ? std::move(*answer) : std::string("not found\n"));
  setContentType(answer ? "application/octet-stream" : "text/plain");
}

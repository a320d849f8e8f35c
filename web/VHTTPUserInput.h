#pragma once
// VHTTPUserInput: a session of the user port. Serves the files of "WebUser", and the client
// autoconfiguration documents mail programs ask for (VAutoconfig): the Mozilla autoconfig file,
// the Outlook autodiscover answer and an Apple profile; the domains' MTA-STS policies
// (accounts/VMTASTSPolicy) on the hosts mta-sts.DOMAIN; and the account's own page
// (VUserPage, "/account/"), the one page here that asks for a login: an account's own address
// and password, over HTTPS or from loopback unless "AllowUserLoginWithoutTLS", throttled as
// every login. Its forms come by POST with the login's form token, as on the administrator
// port.

#include <optional>
#include <string>
#include <string_view>

#include "web/VHTTPInput.h"

struct VClientSetup;

class VHTTPUserInput : public VHTTPInput {
 public:
  static constexpr const char* tFolderName = "WebUser";
  static constexpr std::string_view tMozillaPath = "/mail/config-v1.1.xml";
  static constexpr std::string_view tWellKnownMozillaPath =
      "/.well-known/autoconfig/mail/config-v1.1.xml";
  static constexpr std::string_view tAutodiscoverPath = "/autodiscover/autodiscover.xml";
  static constexpr std::string_view tAppleProfilePath = "/apple/mail.mobileconfig";

  // The setup for `address` (empty: any address of the main domain): the services on
  // MailHostName. None for an address of a domain this server does not hold.
  static std::optional<VClientSetup> SetupFor(const std::string& address);

 protected:
  std::string directoryName() const override;
  void retrieveFromSite() override;
  bool takesPost(std::string_view target) const override;

 private:
  // Answers the account's own page; false when `documentName_` is not its path.
  bool retrieveAccountPage();
  // Answers the MTA-STS policy of the domain the Host "mta-sts.DOMAIN" names (404 when the
  // domain publishes none); false when `documentName_` is not the policy's path.
  bool retrieveMTASTSPolicy();
  // Answers one autoconfiguration document; false when `documentName_` names none.
  bool retrieveAutoconfig();
  // Answers an ACME HTTP-01 validation (acme/VACMEChallenges); false for any other path.
  bool retrieveACMEChallenge();
  // The address the request names ("emailaddress" of the query); empty when none.
  std::string queriedAddress();
  void answer(std::string text, std::string_view contentType);
  void answerNotFound(std::string_view why);
};

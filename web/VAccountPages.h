#pragma once
// The domain and account pages of the "Accounts" realm and the access-rights pages of the
// "Master" realm. Each producer is a small stateless object with one page; they share the
// helpers of VAccountPages_Support.cpp and are entered into their registries together at
// start-up and removed together at shutdown (VAccountPages.cpp), on the main thread.
//
// Every page reads its form only when the request carried one, changes domains and accounts
// only through the domain and account layers (which check names before the file system and
// never let a rename replace an existing entry), and shows every stored or submitted text
// HTML-escaped. An account that holds an access right can be changed, renamed or removed
// here only by an administrator who holds "Master": otherwise an "UserAccounts"
// administrator could set the postmaster's password and take over the server.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/VWebProcessor.h"

class VAccountPages {
 public:
  static constexpr const char* tDomainsPage = "Domains";
  static constexpr const char* tOneDomainPage = "Domain";
  static constexpr const char* tDomainRemovePage = "DomainRemove";
  static constexpr const char* tAccountsPage = "UserList";
  static constexpr const char* tOneAccountPage = "User";
  static constexpr const char* tAccountRemovePage = "UserRemove";
  static constexpr const char* tAccountRightsPage = "UserRights";
  static constexpr const char* tRightsListPage = "Rights";
  // The web sub-folder of the page files, and how page names write the main domain.
  static constexpr const char* AccountsWebFolder = "Accounts";
  static constexpr const char* HTMLSuffix = "html";
  static constexpr const char* MainDomainWebMarker = "*";

  static constexpr const char* tFailedToUpdate = "failed to update";
  static constexpr const char* tMasterRequired =
      "only a Master administrator may change an account that holds access rights";

  static void init();
  static void close();
};

// "Domains": the secondary domains, with a filter and a form to create one.
class VAccountDomainsWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
// "Domain/<name>": one domain's settings, rename and the way to its removal.
class VDomainSettingWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
// "DomainRemove/<name>": the confirmation and the removal of a secondary domain.
class VDomainRemoveWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
// "UserList/<domain>": a domain's accounts, with a filter and a form to create one.
class VAccountListWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
// "User/<domain>/<account>": one account's settings, rename and the way to its removal.
class VAccountSettingWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
// "UserRemove/<domain>/<account>": the confirmation and the removal of an account.
class VAccountRemoveWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
// "UserRights/<account>" (Master realm): the access rights of a main-domain account.
class VAccountRightsWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
// "Rights" (Master realm): every account that holds a right, each leading to its rights page.
class VAccountRightsListWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};

#pragma once
// VDomain: one mail domain, a directory of account entries with a DOMAIN.settings file, and the
// process-wide table of domains (the main domain first, then the secondary domains).
//
// Threads: every connection thread, the web server and the local deliverer open and close
// accounts; the web pages create, rename and remove domains and accounts.
// Locks: "domain heavy" serializes creating and finally closing account objects, and every
// change of domains and account entries; "domain light" guards the domain table pointer, every
// domain's open-account list and the accounts' use counts, and is held only for a list walk or
// a link change. Heavy before light. The table and the options are immutable snapshots that are
// replaced as a whole, so readers never see them change under them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/VAccountHandle.h"
#include "accounts/VMTASTSPolicy.h"
#include "core/VIPAddress.h"
#include "core/VLock.h"
#include "core/VLog.h"
#include "core/VRouteResult.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"
#include "core/VText.h"
#include "dns/VDNSRecords.h"
#include "dns/VDNSUpdate.h"
#include "mailauth/VDKIMKey.h"

class VAccount;

// An entry of an account listing (for the account list pages).
struct VAccountListEntry {
  std::string fileName;           // the entry's name with its extension
  std::string name;               // without the extension
  std::optional<VSettings> info;  // the account's info (listing with details)
  std::int64_t size = 0;          // the entry's size (listing without details)
  std::int64_t modified = 0;      // its modification time, GMT seconds
};

class VDomain : public std::enable_shared_from_this<VDomain> {
 public:
  // What happens to mail for an account the domain does not have. The order is fixed: the
  // pages send the index.
  enum class UnknownAction { kRejected = 0, kDiscarded, kReroutedTo, kAcceptedAndBounced };
  static constexpr std::array<const char*, 4> actionsForUnknown = {
      "Rejected", "Discarded", "Rerouted to", "Accepted and Bounced"};
  // Whether mail to "all" and "*" goes to every account of the domain.
  enum class AllAction { kRejected = 0, kDistributed, kDistributedForClientsOnly };
  static constexpr std::array<const char*, 3> actionsForAll = {"Rejected", "Distributed",
                                                               "Distributed for Clients Only"};

  static constexpr const char* keyAccountsLogLevel = "AccountsLogLevel";
  static constexpr const char* keyMailboxesLogLevel = "MailboxesLogLevel";
  static constexpr const char* keyMailToUnknown = "MailToUnknown";
  static constexpr const char* keyMailRerouteAddress = "MailRerouteAddress";
  static constexpr const char* keyMailToAll = "MailToAll";
  static constexpr const char* keyDKIMSelectors = "DKIMSelectors";
  static constexpr const char* keyDKIMSign = "DKIMSign";
  // Whether the server should hold certificates for the domain's autoconfig., autodiscover.
  // and mta-sts. names (CertificateNames(), accounts/VCertificateNames.h).
  static constexpr const char* keyCertificateNames = "CertificateNames";
  // The MTA-STS mode the domain publishes ("none", "testing", "enforce"; accounts/VMTASTSPolicy).
  static constexpr const char* keyMTASTSMode = "MTASTSMode";
  // The address of the domain its SMTP TLS reports (RFC 8460) go to, or empty: asked for in
  // the _smtp._tls record dns-records proposes, and summarised at delivery (VTLSReportInbox).
  static constexpr const char* keyTLSReportAddress = "TLSReportAddress";
  // The address of the domain its DMARC aggregate reports go to, or empty: named in the rua of
  // the _dmarc record dns-records proposes, and summarised at delivery (VDMARCReportInbox).
  static constexpr const char* keyDMARCReportAddress = "DMARCReportAddress";
  // The sending limits of the domain's accounts (an account's own settings may override).
  static constexpr const char* keyMaxMessagesPerDay = "MaxMessagesPerDay";
  static constexpr const char* keyMaxNewRecipientsPerDay = "MaxNewRecipientsPerDay";
  // The budgets of what the accounts' Sieve scripts send on their own: redirected copies and
  // vacation replies, apart from what their owners submit.
  static constexpr const char* keyMaxRedirectsPerDay = "MaxRedirectsPerDay";
  static constexpr const char* keyMaxAutoRepliesPerDay = "MaxAutoRepliesPerDay";
  // Whether the server keeps the domain's records current by dynamic updates
  // (accounts/VDNSPublisher.h), to the domain's own "DNSUpdate..." settings (VDNSUpdate's keys)
  // or the main ones.
  static constexpr const char* keyDNSUpdateRecords = "DNSUpdateRecords";
  // Months between DKIM key rotations (accounts/VDKIMRotation.h); 0: none.
  static constexpr const char* keyDKIMRotation = "DKIMRotation";
  static constexpr int kDKIMRotationMonthsMax = 120;
  static constexpr const char* DomainSettingsFileName = "DOMAIN";
  // The key files of the selectors: "<selector>.dkim" in the domain's folder.
  static constexpr const char* DKIMKeyExtension = "dkim";
  // The selector of the key a domain gets when it is made.
  static constexpr const char* DefaultDKIMSelector = "zelmora";
  static constexpr std::size_t kDKIMSelectorsMax = 255;
  static constexpr const char* accountAllName = "all";
  static constexpr const char* tUnknownLocalAccountError = "account unknown";

  // What the keys of DOMAIN.settings accept: readOptions reads with these ranges and names,
  // and every writer checks a new value with CheckSettingValue.
  static constexpr VSettingRule ruleAccountsLogLevel =
      VSettingRule::Number(keyAccountsLogLevel, kLogCrashesOnly, kLogAllInfo);
  static constexpr VSettingRule ruleMailboxesLogLevel =
      VSettingRule::Number(keyMailboxesLogLevel, kLogCrashesOnly, kLogAllInfo);
  static constexpr VSettingRule ruleMailToUnknown =
      VSettingRule::Choice(keyMailToUnknown, actionsForUnknown);
  static constexpr VSettingRule ruleMailRerouteAddress =
      VSettingRule::Text(keyMailRerouteAddress, kAddressStringMax);
  static constexpr VSettingRule ruleMailToAll = VSettingRule::Choice(keyMailToAll, actionsForAll);
  static constexpr VSettingRule ruleDKIMSelectors =
      VSettingRule::Text(keyDKIMSelectors, kDKIMSelectorsMax);
  static constexpr VSettingRule ruleDKIMSign = VSettingRule::Switch(keyDKIMSign);
  static constexpr VSettingRule ruleCertificateNames = VSettingRule::Switch(keyCertificateNames);
  static constexpr VSettingRule ruleMTASTSMode =
      VSettingRule::Choice(keyMTASTSMode, kMTASTSModeNames);
  static constexpr VSettingRule ruleTLSReportAddress =
      VSettingRule::Text(keyTLSReportAddress, kAddressStringMax);
  static constexpr VSettingRule ruleDMARCReportAddress =
      VSettingRule::Text(keyDMARCReportAddress, kAddressStringMax);
  static constexpr VSettingRule ruleMaxMessagesPerDay =
      VSettingRule::Number(keyMaxMessagesPerDay, 0, 100000000);
  static constexpr VSettingRule ruleMaxNewRecipientsPerDay =
      VSettingRule::Number(keyMaxNewRecipientsPerDay, 0, 100000000);
  static constexpr VSettingRule ruleMaxRedirectsPerDay =
      VSettingRule::Number(keyMaxRedirectsPerDay, 0, 100000000);
  static constexpr VSettingRule ruleMaxAutoRepliesPerDay =
      VSettingRule::Number(keyMaxAutoRepliesPerDay, 0, 100000000);
  static constexpr VSettingRule ruleDNSUpdateRecords = VSettingRule::Switch(keyDNSUpdateRecords);
  static constexpr VSettingRule ruleDKIMRotation =
      VSettingRule::Number(keyDKIMRotation, 0, kDKIMRotationMonthsMax);
  static constexpr VSettingRule settingRules[] = {ruleAccountsLogLevel,
                                                  ruleMailboxesLogLevel,
                                                  ruleMailToUnknown,
                                                  ruleMailRerouteAddress,
                                                  ruleMailToAll,
                                                  ruleDKIMSelectors,
                                                  ruleDKIMSign,
                                                  ruleMaxMessagesPerDay,
                                                  ruleMaxNewRecipientsPerDay,
                                                  ruleMaxRedirectsPerDay,
                                                  ruleMaxAutoRepliesPerDay,
                                                  ruleCertificateNames,
                                                  ruleMTASTSMode,
                                                  ruleTLSReportAddress,
                                                  VDNSUpdate::ruleDNSUpdateServer,
                                                  VDNSUpdate::ruleDNSUpdateKeyName,
                                                  VDNSUpdate::ruleDNSUpdateKeyAlgorithm,
                                                  VDNSUpdate::ruleDNSUpdateKeyFile,
                                                  VDNSUpdate::ruleDNSUpdateZone,
                                                  ruleDNSUpdateRecords,
                                                  ruleDKIMRotation,
                                                  ruleDMARCReportAddress};

  // The domain's options: the dictionary as read and what was made of it. Immutable once
  // published; updateOptions publishes a new one.
  struct Options {
    std::shared_ptr<const VSettings> settings;
    std::int32_t accountsLogLevel = 3;
    std::int32_t mailboxesLogLevel = 3;
    std::string routeForUnknown;
    UnknownAction actionForUnknown = UnknownAction::kRejected;
    AllAction actionForAll = AllAction::kRejected;
    std::vector<std::string> dkimSelectors;  // the active selectors, in lower case
    bool dkimSign = true;
    bool certificateNames = false;                // "CertificateNames"
    VMTASTSMode mtaSTSMode = VMTASTSMode::kNone;  // "MTASTSMode"
    std::string tlsReportAddress;                 // "TLSReportAddress", lower case; or empty
    VDNSUpdateSettings dnsUpdate;                 // the domain's own "DNSUpdate..." keys
    bool dnsUpdateRecords = false;                // "DNSUpdateRecords"
    std::int32_t dkimRotationMonths = 0;          // "DKIMRotation"
    std::string dmarcReportAddress;               // "DMARCReportAddress", lower case; or empty
  };

  // Hooks to the address lists and the resolver, set by the start-up code before Init; tests
  // set their own. Without them a domain has no addresses and no address is the main domain's.
  struct AddressHooks {
    // The IPv4 addresses (host order) a domain name resolves to, or an error text.
    std::function<VResult<std::vector<std::uint32_t>>(std::string_view name)> resolve;
    std::function<bool(const VIPAddress&)> isMainDomainAddress;
    std::function<bool(const VIPAddress&)> isLocalAddress;
  };
  static void SetAddressHooks(AddressHooks hooks);

  // ---- Class-wide (VDomain_Table.cpp) ------------------------------------------------------

  // Starts the domain layer: creates Accounts and Domains under `baseDirectory` when missing,
  // registers the main domain and then one secondary domain per folder of Domains.
  // `serverDomainName` is the main domain's name. Fails when a directory cannot be created.
  static VStatus Init(const std::string& baseDirectory, std::string_view serverDomainName);
  // Releases every record, last first. Records with open accounts are written to the console
  // and dropped from the table; their handles keep them alive until they are given back.
  static void Close();

  // The main domain for an empty name or the server's own name (any case); otherwise the
  // secondary domain of that name (any case), or nullptr.
  static std::shared_ptr<VDomain> FindDomain(std::string_view name);
  // The main domain when the address is one of its own; otherwise the first secondary domain
  // that resolves to it; otherwise nullptr.
  static std::shared_ptr<VDomain> FindDomainByIPAddress(const VIPAddress& address);
  static std::shared_ptr<VDomain> MainDomain();
  // A snapshot of the table, main domain first.
  static std::vector<std::shared_ptr<VDomain>> AllDomains();

  // Domain administration (VDomain_Admin.cpp); each returns the error text of the failure.
  static VStatus CreateDomain(std::string_view name);
  static VStatus RenameDomain(std::string_view oldName, std::string_view newName);
  static VStatus RemoveDomain(std::string_view name, bool emptyOnly);
  // Names of the secondary domains containing `filter` (any case), in table order;
  // `totalDomains` receives the number of secondary domains.
  static std::vector<std::string> ListDomains(std::string_view filter, std::int32_t& totalDomains);

  // Opens the account a login name names: "name", "name@domain" or "name%domain". A bare name
  // is looked up in the domain of the local address the client connected to (when given),
  // else in the main domain.
  static VResult<VAccountHandle> OpenAccount(std::string_view loginName,
                                             const VIPAddress* fromIPAddress);

  // ---- Instance (VDomain.cpp) ----------------------------------------------------------------

  ~VDomain();
  VDomain(const VDomain&) = delete;
  VDomain& operator=(const VDomain&) = delete;

  bool isMain() const { return name_.empty(); }
  const std::string& name() const { return name_; }  // empty for the main domain
  const std::string& directoryName() const { return directoryName_; }
  const std::vector<VIPAddress>& ipAddresses() const { return ipAddresses_; }

  std::shared_ptr<const Options> options() const { return options_.load(); }
  // Applies `settings` and, when every value was accepted, writes it to DOMAIN.settings and
  // publishes it. Returns the reason of a failure; the old options then stay.
  VStatus updateOptions(const VSettings& settings);

  // Logs with the source "DOMAIN" and the domain name ("*" for the main domain) when `level`
  // is at most the domain's accounts log level.
  template <typename... Args>
  void log(int level, std::string_view format, const Args&... args) const {
    if (level <= options()->accountsLogLevel) {
      LogLine("DOMAIN", isMain() ? "*" : name_.c_str(), level, format, args...);
    }
  }

  // ---- DKIM keys (VDomain_DKIM.cpp) ----------------------------------------------------------

  // Makes a new key for `selector` of the domain named (the main domain for an empty name),
  // stored with mode 0600 in the domain's folder, and unless `inactive` adds the selector to
  // DKIMSelectors. Refuses a selector that has a key already. Returns the TXT record to
  // publish at "<selector>._domainkey.<domain>".
  static VResult<std::string> GenerateDKIMKey(std::string_view domainName,
                                              std::string_view selector, VDKIMAlgorithm algorithm,
                                              bool inactive);
  // Gives every domain whose settings name no selectors yet a key under DefaultDKIMSelector
  // (start-up, after Init: the main domain at the first start, older domains at their next).
  static void MakeMissingDKIMKeys();
  // Whether `selector` can name a key: letters, digits, '-', '_' and inner dots, at most 63.
  static bool CheckDKIMSelector(std::string_view selector);
  // The key file of a selector.
  std::string dkimKeyPath(std::string_view selector) const;
  // The domain name DKIM signs with ("d="): the server's name for the main domain.
  std::string dkimDomainName() const;

  // ---- Account entries (VDomain_Accounts.cpp) -----------------------------------------------

  // Path of an account entry without its extension. Names are stored in lower case, so that
  // every spelling of a name finds the same entry whatever the file system does with case.
  std::string accountFileName(std::string_view accountName) const;
  // Path of the account's existing entry, or nullopt (also for a name that fails
  // CheckAccountName). `extension` (when given) receives the account type found.
  std::optional<std::string> findAccountFile(std::string_view accountName,
                                             std::string* extension) const;
  bool accountExists(std::string_view accountName) const;
  // The account entries of the directory (at most `count` of them, those whose name contains
  // `filter`); `count` receives the number of account entries seen.
  std::vector<VAccountListEntry> listAccounts(std::string_view filter, std::int32_t& count,
                                              bool details) const;

  VStatus createAccount(std::string_view accountName, std::string_view accountType);
  VStatus renameAccount(std::string_view oldName, std::string_view newName);
  VStatus removeAccount(std::string_view accountName);

  // ---- Open accounts (VDomain_Open.cpp) ------------------------------------------------------

  VResult<VAccountHandle> openAccount(std::string_view accountName);
  // The open account of that name with one more use, or an empty handle.
  VAccountHandle findOpenAccount(std::string_view accountName);
  // One more use of an account of this domain that the caller holds open.
  VAccountHandle retainedHandle(VAccount& account);
  void getNOpenAccounts(std::int32_t& openAccounts, std::int32_t& totalHits,
                        std::uint32_t& lastOpened) const;
  // Threads waiting for the "domain heavy" lock; a snapshot, for tests that need a thread to
  // have reached it.
  static std::size_t HeavyLockWaiters();
  // Holds the "domain heavy" lock until the result goes; for tests that need another thread
  // to wait for it.
  static std::unique_lock<VLock> HoldHeavyLock();

  // ---- Routing (VDomain_Routing.cpp) ---------------------------------------------------------

  // Routes a local name (unquoted, lower case) of this domain. Accepted: `domain` holds the
  // local delivery queue name and `localName` is empty. Route again: the buffers hold the new
  // address. Otherwise the refusal text.
  VRouteResult routeToDomain(std::string& domain, std::string& localName) const;
  VRouteResult composeLocalRoute(std::string& domain, std::string& localName) const;

  // ---- DNS records (VDomain_DNS.cpp) ---------------------------------------------------------

  // What the DNS records this domain should publish are made of: its name (the server's for
  // the main domain), MailHostName and "PublicAddress", the services the listeners
  // offer (ConfiguredMailServices) and the DKIM records of its active selectors.
  VDomainDNSFacts dnsFacts() const;
  // The MTA-STS policy the domain publishes: mode "MTASTSMode", mx the hosts of dnsFacts,
  // max_age "MTASTSMaxAge"; none while the mode is "none" (VDomain_DNS.cpp).
  std::optional<std::string> mtaSTSPolicy() const;
  std::optional<std::string> mtaSTSPolicy(const std::string& mxHost) const;
  // The TXT record to publish for `selector` ("v=DKIM1; k=...; p=..."), from its key file;
  // empty (logged) when the file is missing or holds no key.
  std::string dkimPublicRecord(std::string_view selector) const;
  // The update settings of the domain: its own over the main ones (VDNSUpdate::ResolveSettings).
  VDNSUpdateSettings dnsUpdateSettings() const;

  // Called after every change of a domain's options (updateOptions), on the changing thread
  // with no domain lock held; it must not block. main.cpp's wakes the DNS publisher.
  static void SetOptionsObserver(std::function<void()> observer);

 private:
  friend class VAccountHandle;
  struct Registry;

  // Use Register: a record is only ever created into the table.
  VDomain(std::string name, std::string directoryName);
  // The addresses a secondary domain's name resolves to (none for the main domain or without
  // a resolver), or why not. A network lookup that may take the resolver's whole time-out:
  // call it with no lock held, outside Init.
  using Addresses = VResult<std::vector<std::uint32_t>>;
  static Addresses ResolveDomain(std::string_view name);
  // Creates and publishes a record (the main domain for an empty name) with the addresses
  // resolved for it beforehand. Reads its settings. Call with the heavy lock held.
  static std::shared_ptr<VDomain> Register(std::string_view name, const Addresses& addresses);
  static void Unregister(const std::shared_ptr<VDomain>& domain);
  // The steps of CreateDomain under the heavy lock (VDomain_Admin.cpp).
  static VResult<std::shared_ptr<VDomain>> RegisterNewDomain(std::string_view name,
                                                             const Addresses& addresses);
  static Registry& registry();
  static std::unique_ptr<Registry>& registrySlot();
  // Removes every record from the table (Close, before the layer's state goes).
  static void CloseTable();

  // A key under DefaultDKIMSelector when the settings name no selectors (VDomain_DKIM.cpp).
  void makeMissingDKIMKey();

  // Reads DOMAIN.settings at registration; a damaged file is moved aside.
  void loadOptions();
  // What `settings` makes of the options; false at the first value that is not acceptable.
  // `options` then holds what was read before it.
  static bool readOptions(const VSettings& settings, Options& options);

  // The use-count bookkeeping behind VAccountHandle.
  void retainAccount(VAccount* account);
  void closeAccount(VAccount* account);
  // Call with the light lock held.
  VAccount* findOpenAccountLocked(std::string_view accountName) const;
  std::int32_t openAccountCountLocked() const;

  const std::string name_;               // as created, case kept; empty for the main domain
  const std::string directoryName_;      // the domain directory
  std::vector<VIPAddress> ipAddresses_;  // set before the record is published
  std::atomic<std::shared_ptr<const Options>> options_;
  std::vector<std::unique_ptr<VAccount>> openAccounts_;  // guarded by the light lock
  bool retired_ = false;  // taken out of the table; guarded by the heavy lock
  std::atomic<std::int32_t> nHits_{0};
  std::atomic<std::uint32_t> lastAttemptToOpen_{0};
};

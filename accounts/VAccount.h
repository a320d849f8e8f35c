#pragma once
// VAccount: one open user account, shared by every thread that holds a VAccountHandle to it
// (access protocol sessions, the web server, the local deliverer). Opened and closed only
// through its domain (VDomain::openAccount, VAccountHandle), which keeps its use count.
//
// It keeps the account's two service files in memory: the settings (options an administrator
// sets: password, quota, switches) and the info (data the server keeps: storage used, last
// login, per-mailbox UID counters).
// Locks: the settings are an immutable snapshot swapped atomically (updateOptions), so readers
// take no lock. The info, its pending-write flag and the quota bookkeeping are guarded by the
// account's own "account service" lock: shared to read, exclusive to change. It is the last
// lock of the nesting order; nothing else is taken while it is held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "accounts/VAccountMailboxOwner.h"
#include "accounts/VMailboxHandle.h"
#include "core/VIPAddress.h"
#include "core/VLock.h"
#include "core/VLog.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"
#include "mailbox/VMailbox.h"

class VDomain;

class VAccount {
 public:
  // Account types: the extension of the account entry in the domain directory.
  static constexpr const char* FolderAccountExtension = "macnt";  // a directory
  static constexpr const char* UnixMailboxExtension = "mbox";     // one text mailbox file
  static constexpr const char* FolderAccountServiceFileName = "account";
  static constexpr const char* tInbox = "INBOX";
  static constexpr int theAccountLogLevel = 5;

  // Settings file keys.
  static constexpr const char* keyRealName = "RealName";
  static constexpr const char* keyPassword = "Password";
  static constexpr const char* keyUseAppPassword = "UseAppPassword";
  static constexpr const char* keyUseSysPassword = "UseSysPassword";
  static constexpr const char* keyRequireAPOP = "RequireAPOP";
  // The stored password as a crypt(3) hash; "Password" holds it in the clear only while the
  // account requires or allows APOP, which needs the clear text.
  static constexpr const char* keyPasswordHash = "PasswordHash";
  static constexpr const char* keyAllowAPOP = "AllowAPOP";
  static constexpr const char* keyLoginEnabled = "LoginEnabled";
  static constexpr const char* keyAccountEnabled = "AccountEnabled";
  static constexpr const char* keyMaxAccountSize = "MaxAccountSize";
  // Addresses besides its own that the account may send as after an SMTP login.
  static constexpr const char* keySendAs = "SendAs";
  static constexpr std::size_t kSendAsMax = 1023;
  static constexpr const char* keyMaxMailboxes = "MaxMailboxes";
  // Mail marked as spam goes to the "Junk" folder (made when missing) unless this is NO.
  static constexpr const char* keySpamToJunk = "SpamToJunk";
  // Info file keys; "#" keeps them apart from mailbox names.
  static constexpr const char* keyStorageUsed = "#StorageUsed";
  static constexpr const char* keyLastLogin = "#LastLogin";
  static constexpr const char* keyLastAddress = "#LastAddress";
  static constexpr const char* keyLastProtocol = "#LastProtocol";
  // The last refused login of the account: time, client address and protocol.
  static constexpr const char* keyLastFailedLogin = "#LastFailedLogin";
  static constexpr const char* keyLastFailedAddress = "#LastFailedAddress";
  static constexpr const char* keyLastFailedProtocol = "#LastFailedProtocol";
  // Keys of a mailbox's info dictionary.
  static constexpr const char* keyUIDValidity = "UIDValidity";
  static constexpr const char* keyUIDNext = "UIDNext";
  static constexpr const char* keyFirstRecent = "FirstRecent";
  // The special use (RFC 6154) a client gave the mailbox when it created it: "\\Sent", ...
  static constexpr const char* keySpecialUse = "SpecialUse";
  // Info key: the level of kSpecialFolders made (or found) and subscribed once; a folder the
  // user removes later is not made again. Accounts of older versions have none or 1.
  static constexpr const char* keySpecialFoldersMade = "#SpecialFoldersMade";
  // The option that lists the mailboxes subscribed over IMAP, by their names in UTF-8.
  static constexpr const char* keySubscription = "subscription";

  static constexpr const char* tAccountFull = "account is full (quota exceeded)";
  static constexpr const char* tTooManyMailboxes = "too many mailboxes in the account";
  // Written into the settings of every account created from now on, so that copying mail
  // cannot fill the disk; an account made before keeps what it has ("no limit" without
  // the key).
  static constexpr std::int32_t kNewAccountMaxSize = 1024 * 1024 * 1024;
  // Mailboxes and folders of one account when its settings name no other number.
  static constexpr std::int32_t kDefaultMaxMailboxes = 1000;
  static constexpr std::size_t kPasswordMax = 99;  // characters of a stored password
  static constexpr std::size_t kPasswordHashMax = 255;
  // The postmaster's first password, beside its settings, until it is first changed.
  static constexpr const char* tFirstPasswordFileName = "first-password.txt";
  static constexpr std::size_t kRealNameMax = 99;

  // What the settings an administrator sets by value accept; the readers take their ranges
  // from here, and every writer checks with CheckSettingValue. The password is not among
  // them: it has its own way in, so it never stands on a command line.
  static constexpr VSettingRule ruleMaxAccountSize =
      VSettingRule::Number(keyMaxAccountSize, -1, std::numeric_limits<std::int32_t>::max());
  static constexpr VSettingRule ruleMaxMailboxes =
      VSettingRule::Number(keyMaxMailboxes, 1, 1000000);
  static constexpr VSettingRule settingRules[] = {
      VSettingRule::Switch(keyAccountEnabled),
      VSettingRule::Switch(keyLoginEnabled),
      VSettingRule::Switch(keyRequireAPOP),
      VSettingRule::Switch(keyAllowAPOP),
      VSettingRule::Switch(keyUseAppPassword),
      ruleMaxAccountSize,
      ruleMaxMailboxes,
      VSettingRule::Text(keyRealName, kRealNameMax),
      VSettingRule::Text(keySendAs, kSendAsMax),
      // The domain's sending limits, for this account only.
      VSettingRule::Number("MaxMessagesPerDay", 0, 100000000),
      VSettingRule::Number("MaxNewRecipientsPerDay", 0, 100000000),
      VSettingRule::Number("MaxRedirectsPerDay", 0, 100000000),
      VSettingRule::Number("MaxAutoRepliesPerDay", 0, 100000000),
      VSettingRule::Switch(keySpamToJunk),
  };
  // Keys of the account's settings that have their own way in: the password (set through
  // standard input or the pages, never on a command line) and the switch that lets an
  // account of the main domain log in with this machine's password for the same name.
  static constexpr VSettingRule ownWaySettingRules[] = {
      VSettingRule::Text(keyPassword, kPasswordMax),
      VSettingRule::Text(keyPasswordHash, kPasswordHashMax),
      VSettingRule::Switch(keyUseSysPassword),
  };

  // ---- Accounts layer (VAccount_Layer.cpp) --------------------------------------------------

  // Starts the layer with the process-wide base directory and server domain name: the
  // domains, then the postmaster account of the main domain when it is missing.
  static VStatus Init();
  static VStatus Init(const std::string& baseDirectory, std::string_view serverDomainName);
  static void Close();
  // Logs with the source "ACCOUNT" and no line name, up to theAccountLogLevel.
  template <typename... Args>
  static void AccountLog(int level, std::string_view format, const Args&... args) {
    if (level <= theAccountLogLevel) {
      LogLine("ACCOUNT", nullptr, level, format, args...);
    }
  }
  // The info of an account entry (for listings); empty when it cannot be read.
  static VSettings readInfoForAccountFile(const std::string& entryPath);
  // Path of a service file ("settings" or "info") of an entry of the given type.
  static std::string ServiceFileName(const std::string& entryPath, std::string_view accountType,
                                     std::string_view extension);
  // The account type of an entry path (its extension), or empty when it names no type.
  static std::string AccountTypeOfPath(std::string_view entryPath);
  // Whether `extension` is a text-mailbox account type.
  static bool IsMailboxAccountType(std::string_view extension);

  // ---- Instance (VAccount.cpp) ---------------------------------------------------------------

  // Reads the settings and info files. Called only by the domain, with its heavy lock held.
  static VResult<std::unique_ptr<VAccount>> Open(std::string_view name, std::string_view type,
                                                 VDomain& domain);
  // Writes pending info changes (a failure is only logged).
  ~VAccount();
  VAccount(const VAccount&) = delete;
  VAccount& operator=(const VAccount&) = delete;

  const std::string& name() const { return name_; }  // as given when it was opened
  VDomain& inDomain() const { return *inDomain_; }
  const std::string& accountFileOrFolderName() const { return accountFileOrFolderName_; }
  const std::string& accountType() const { return accountType_; }
  bool isFolderAccount() const { return accountType_ == FolderAccountExtension; }
  // The account name, with "@domain" for a secondary domain, cut to 49 characters.
  const std::string& logName() const { return logName_; }

  // Logs with the source "ACCOUNT" and the log name, up to the domain's accounts log level.
  template <typename... Args>
  void log(int level, std::string_view format, const Args&... args) const {
    if (level <= accountsLogLevel()) {
      LogLine("ACCOUNT", logName_.c_str(), level, format, args...);
    }
  }
  // Mailbox log lines: source "MAILBOX", line name "<log name>/<mailbox>" cut to 49
  // characters, up to the domain's mailboxes log level.
  template <typename... Args>
  void mailboxesLog(std::string_view mailbox, int level, std::string_view format,
                    const Args&... args) const {
    if (level <= mailboxesLogLevel()) {
      const std::string lineName = mailboxLogName(mailbox);
      LogLine("MAILBOX", lineName.c_str(), level, format, args...);
    }
  }

  // The domain's log levels, and the line name of a mailbox's log lines.
  std::int32_t accountsLogLevel() const;
  std::int32_t mailboxesLogLevel() const;
  std::string mailboxLogName(std::string_view mailbox) const;

  // The settings as they are now. Never null.
  std::shared_ptr<const VSettings> options() const { return options_.load(); }
  // "SpamToJunk": whether mail marked as spam goes to the Junk folder (YES when not set).
  bool spamToJunk() const;
  // Writes `settings` to the settings file (owner-only, atomically) and then makes it the
  // account's settings. False when it could not be written; the old settings then stay.
  bool updateOptions(const VSettings& settings);
  // The same for a change of the current settings: `change` edits a copy, so two changes
  // made at the same time never lose one another.
  bool modifyOptions(const std::function<void(VSettings&)>& change);

  // ---- Info (VAccount_Info.cpp) ------------------------------------------------------------

  std::optional<VSettingsValue> getInfoForKey(std::string_view key) const;
  // True when the value exists and is an integer text.
  bool getIntInfo(std::int64_t& out, std::string_view key) const;
  // A copy of the mailbox's counters dictionary, or nullopt.
  std::optional<VSettings> getInfoForMailbox(std::string_view mailbox) const;
  // Stores the value under the key (nullopt removes it). With `immediately` the info file is
  // written now, else when the account closes. False only when an immediate write failed.
  bool updateInfo(std::optional<VSettingsValue> value, std::string_view key, bool immediately);
  bool updateIntInfo(std::int64_t value, std::string_view key, bool immediately);
  // Runs `change` on the info under the exclusive lock (a read-modify-write that no other
  // thread can interleave, such as allocating a UID), then writes as updateInfo does.
  // `change` must not call back into this account.
  bool modifyInfo(const std::function<void(VSettings&)>& change, bool immediately);
  // Writes pending changes now.
  bool flushInfo();
  // "#StorageUsed" = 0.
  void addInitialInfo();

  // Quota. canAddMessage checks only; reserveStorage checks and books the size in one step
  // under the account's lock, so two stores cannot both pass the limit. A store that then
  // fails gives the size back with sizeModified(-size). Both repair a missing or damaged
  // storage figure from the mailbox files first.
  VStatus canAddMessage(std::int64_t size);
  VStatus reserveStorage(std::int64_t size);
  void sizeModified(std::int64_t change);

  // ---- Service files (VAccount_Service.cpp) -------------------------------------------------

  // New counters for a mailbox: "UIDValidity" = now / 4, "UIDNext" = 1 (written later).
  void addInitialInfoForMailbox(std::string_view mailbox);
  // The service file's dictionary; an empty one when the file does not exist. A file that
  // does not hold a dictionary is moved aside (".bad"), logged at level 0, and an empty one is
  // returned, so the defaults apply and the damaged file is kept. nullopt when the file cannot
  // be read at all (or cannot be moved aside): the account must not open then, or a later
  // write would replace the good file.
  std::optional<VSettings> readServiceFile(std::string_view extension) const;
  // Writes atomically. The settings file is owner-only, since it holds the password.
  bool updateServiceFile(std::string_view extension, const VSettings& dictionary) const;

  // ---- Password (VAccount_Password.cpp) -----------------------------------------------------

  // Whether "LoginEnabled" and "RequireAPOP" apply to a check that is not a login.
  enum class LoginSwitches { kLoginsOnly, kAlways };
  // Checks a password, or an APOP digest when `digestKey` is given. `loginFrom` is the
  // client's address for a login (whatever it is, the unspecified address too), nullopt for
  // a check that is not a login (a web page's request). A login that succeeds records
  // "#LastLogin", "#LastAddress" (an IPv4 address as always, IPv6 in the RFC 5952 form) and
  // "#LastProtocol" (`protocol`, such as "IMAP"), one that fails "#LastFailedLogin" and the
  // like. The password is never logged.
  bool checkPassword(std::string_view password, const std::optional<VIPAddress>& loginFrom,
                     std::optional<std::string_view> digestKey,
                     LoginSwitches switches = LoginSwitches::kLoginsOnly,
                     std::string_view protocol = {});
  // Changes the stored password when `oldPassword` is the stored one. An empty or too long
  // new password is refused; a digest key never allows a change.
  bool changePassword(std::string_view oldPassword, std::optional<std::string_view> digestKey,
                      std::string_view newPassword);
  // The operating-system password source; this system has none, so both refuse.
  static bool CheckSystemPassword(std::string_view user, std::string_view password);
  static bool ChangeSystemPassword(std::string_view user, std::string_view oldPassword,
                                   std::string_view newPassword);
  // The text form of "#LastLogin" ("YYYY-MM-DD hh:mm:ss" in GMT) and its reader.
  static std::string FormatLoginTime(std::uint32_t gmtSeconds);
  static std::optional<std::uint32_t> ParseLoginTime(std::string_view text);
  // The postmaster's first options: the stored password enabled and set to a random text,
  // printed once on the console and written to tFirstPasswordFileName (owner-only).
  VStatus addInitialPostmasterOptions();
  // Where the first password is kept: inside a folder account, beside a text-mailbox one.
  static std::string FirstPasswordFileName(const std::string& entryPath,
                                           std::string_view accountType);
  // Whether the settings keep the password in the clear: "RequireAPOP" or "AllowAPOP".
  static bool KeepsClearPassword(const VSettings& options);
  // Turns a clear "Password" of `settings` into "PasswordHash" unless the account keeps it
  // in the clear (then a stale hash is dropped). Error when no hash could be made.
  static VStatus HashClearPassword(VSettings& settings);
  // Stores the account's password in the form its settings call for (see
  // HashClearPassword) and switches the stored password on.
  bool setPassword(std::string_view password);
  // Stores an imported crypt(3) hash (VPasswordHash::IsImportableHash) as the password.
  bool setPasswordHash(std::string_view hash);
  // Stores a clear legacy password as a hash (nothing to do when there is none, or the
  // account keeps it for APOP); false only when a write failed.
  bool hashStoredPassword();

  // ---- Sending limits (VAccount_Sending.cpp) -------------------------------------------------
  // What an account may send after an SMTP login in one day (GMT): "MaxMessagesPerDay"
  // messages and "MaxNewRecipientsPerDay" recipients it never sent to before, from its own
  // settings, else its domain's, else kDefault...; 0 means no limit. The day's counts are in
  // the info ("#SentDay", "#SentMessages", "#SentNewRecipients"); the recipients sent to
  // are kept, one address a line, in tSentRecipientsFileName beside the settings.
  // What its Sieve script sends on its own has budgets apart, so that strangers' mail cannot
  // use up what the owner may submit: "MaxRedirectsPerDay" redirected copies and
  // "MaxAutoRepliesPerDay" vacation replies, counted in "#SentRedirects" and
  // "#SentAutoReplies" (read the same way).

  static constexpr std::int32_t kDefaultMaxMessagesPerDay = 1000;
  static constexpr std::int32_t kDefaultMaxNewRecipientsPerDay = 200;
  static constexpr std::int32_t kDefaultMaxRedirectsPerDay = 1000;
  static constexpr std::int32_t kDefaultMaxAutoRepliesPerDay = 200;
  static constexpr const char* keySentDay = "#SentDay";
  static constexpr const char* keySentMessages = "#SentMessages";
  static constexpr const char* keySentNewRecipients = "#SentNewRecipients";
  static constexpr const char* keySentRedirects = "#SentRedirects";
  static constexpr const char* keySentAutoReplies = "#SentAutoReplies";
  static constexpr const char* keySendingRefused = "#SendingRefused";  // "time: text"
  static constexpr const char* tSentRecipientsFileName = "sent-recipients.txt";
  static constexpr const char* tMessageLimitReached = "daily message limit of the account reached";
  static constexpr const char* tRecipientLimitReached =
      "daily limit of new recipients of the account reached";
  static constexpr const char* tRedirectLimitReached =
      "daily redirect limit of the account reached";
  static constexpr const char* tAutoReplyLimitReached =
      "daily limit of automatic replies of the account reached";
  using SendingClock = std::uint32_t (*)();  // GMT seconds

  struct SendingLimits {
    std::int32_t maxMessages = kDefaultMaxMessagesPerDay;
    std::int32_t maxNewRecipients = kDefaultMaxNewRecipientsPerDay;
    std::int32_t maxRedirects = kDefaultMaxRedirectsPerDay;
    std::int32_t maxAutoReplies = kDefaultMaxAutoRepliesPerDay;
  };
  struct SendingCounts {
    std::int64_t messages = 0;  // today's
    std::int64_t newRecipients = 0;
    std::int64_t redirects = 0;
    std::int64_t autoReplies = 0;
  };
  // What a Sieve script sends on its own.
  enum class AutomaticMessage { kRedirect, kAutoReply };
  SendingLimits sendingLimits() const;
  SendingCounts sendingCounts() const;
  // Whether one more message may be sent today; the refusal is logged and recorded.
  VStatus admitMessage();
  // Whether `address` may be a recipient: one sent to before always may; a new one while the
  // day's limit is not reached, and it is then counted and remembered.
  VStatus admitRecipient(std::string_view address);
  // Counts a message accepted for delivery.
  void countMessage();
  // Whether one more automatic message of that kind may go today: counted at once when it
  // may (so two deliveries cannot both pass the limit); a refusal is logged and recorded.
  VStatus admitAutomatic(AutomaticMessage kind);
  // Tests: the clock of the sending day (nullptr: the system's).
  static void SetSendingClock(SendingClock clock);

  // ---- Access rights (VAccount_Rights.cpp) ---------------------------------------------------
  // One settings file maps account names of the main domain (letter case ignored) to arrays
  // of access codes. It is read anew on every check; every change is a read-change-write
  // under one process-wide lock, written atomically. Accounts of secondary domains hold no
  // rights.

  static constexpr const char* tMasterAccess = "Master";
  static constexpr const char* tServerSettingsAccess = "ServerSettings";
  static constexpr const char* tMonitorAccess = "Monitor";
  static constexpr const char* tUserAccountsAccess = "UserAccounts";
  static constexpr const char* tAccessRightsName = "Access";

  // Sets the rights file's path. A missing file is created holding "postmaster" with
  // "Master"; a file that is not a dictionary is moved aside (".bad", logged) and then
  // created anew; a file that cannot be read at all is left alone (logged).
  static void initRights(const std::string& rightsFilePath);
  static void closeRights();
  static const std::string& accessRightsFileName();
  // The account's codes; empty for a secondary-domain account, an unreadable file, no entry,
  // or an entry that is not an array.
  std::vector<std::string> accessCodes() const;
  // True when the codes hold `code` (letter case ignored) or "Master".
  bool hasAccess(std::string_view code) const;
  // The same rule over codes read once, for a caller that asks about several rights.
  static bool CodesGrant(const std::vector<std::string>& codes, std::string_view code);
  // Adds the codes to grant that are missing, removes the codes to revoke; an entry left
  // empty is removed. False for a secondary-domain account, an unreadable file or a failed
  // write (nothing changes then).
  bool grantAccess(const std::vector<std::string>& grant, const std::vector<std::string>& revoke);
  // Moves or removes the entry of an account of `domain` that was renamed or removed, so a
  // later account of the old name does not inherit it. True when the file is as it should
  // be afterwards (also when there was no entry, and always for a secondary domain).
  static bool renameAccountRights(std::string_view oldName, std::string_view newName,
                                  const VDomain& domain);
  static bool removeAccountRights(std::string_view name, const VDomain& domain);
  // Every name the rights file gives a right to, with its codes, in the file's order and
  // spelled as there (a name written twice comes once). Empty when the file cannot be read.
  static std::vector<std::pair<std::string, std::vector<std::string>>> rightsHolders();

  // ---- Account entries (VAccount_Entries.cpp) -----------------------------------------------
  // The files of whole accounts, for the domain layer.

  static VStatus createAccountFiles(const std::string& entryPath);
  static VStatus renameAccountFiles(const std::string& oldEntryPath,
                                    const std::string& newEntryPath);
  static VStatus deleteAccountFiles(const std::string& entryPath);
  // Creates the empty INBOX of a new account and its counters.
  VStatus createInitialInbox();
  // Bytes used by all mailbox files of the account.
  std::int64_t calculateAccountSize() const;

  // ---- Mailbox folders (VAccount_Files.cpp, VAccount_FilesChange.cpp, VAccount_FilesList.cpp)
  // Mailbox names are paths of components separated by "/"; the last names the mailbox, the
  // others folders. In a folder account "a/b" is the file a.folder/b.mbox and the folder
  // "a/b/" the directory a.folder/b.folder. A text-mailbox account has its INBOX only.

  static constexpr const char* MailboxFolderExtension = "folder";
  // Markers of the listing; directory entries never contain "/".
  static constexpr const char* MailboxOnlyMarker = "/mailbox";
  static constexpr const char* FolderOnlyMarker = "/folder";
  static constexpr const char* MailboxAndFolderMarker = "/mailboxAndFolder";
  // Longest new mailbox name, and longest info key that changeInfoKeys reads or writes.
  static constexpr std::size_t kNewMailboxNameMax = 99;
  static constexpr std::size_t kInfoKeyMax = 199;
  // Size of the buffer a listing builds full names in (terminator included).
  static constexpr std::size_t kListNameBufferSize = 300;

  // Start and stop of the mailbox folder layer: the "account heavy" and "account light" locks
  // shared by all accounts. Called by Init and Close.
  static void initFiles();
  static void closeFiles();
  // The account types in the order the pages offer them ("Folder", then "Text mailbox").
  static const std::vector<std::string>& accountTypeNames();
  // Names compared exactly where the file system distinguishes case, without case elsewhere.
  static bool CmpMailboxNames(std::string_view a, std::string_view b);

  // Path of the folder holding the name's last component; `name` is advanced to that
  // component.
  std::string mailboxFolder(std::string_view& name) const;
  std::string mailboxFileName(std::string_view name, std::string_view extension) const;
  // The existing mailbox file of `name`; with `isFolder`, when there is none, an existing
  // folder of that name (and *isFolder set). nullopt for neither, and for an invalid name.
  std::optional<std::string> findMailboxFile(std::string_view name, bool* isFolder) const;
  bool mailboxExists(std::string_view name, bool* isFolder) const;
  // Each returns the error text of the failure (see the texts in VAccount_Files.cpp).
  // Refused with tTooManyMailboxes when the account holds "MaxMailboxes" mailboxes and
  // folders (kDefaultMaxMailboxes without the key).
  VStatus createMailbox(std::string_view name);
  VStatus checkMailboxCount() const;
  VStatus removeMailbox(std::string_view name, bool removeInferiors);
  VStatus renameMailbox(std::string_view oldName, std::string_view newName, bool renameInferiors);
  // Moves (or with no new name removes) the info entry of `oldName` or, with `inferiors`, the
  // entries of every mailbox below it; writes the info file at once.
  void changeInfoKeys(std::string_view oldName, std::optional<std::string_view> newName,
                      bool inferiors);
  // Mailboxes and folders (with a trailing "/") matching `pattern` below the folder `refName`
  // names, relative to it; nullopt when the reference leads to no folder.
  std::optional<std::vector<std::string>> listMailboxes(std::string_view pattern,
                                                        std::string_view refName) const;

  // ---- Special folders (VAccount_SpecialFolders.cpp) -----------------------------------------
  // The folders clients keep their sent mail, drafts, deleted mail and junk in, by their
  // names at the top of the account, and the special use of each (RFC 6154).

  struct VSpecialFolder {
    std::string_view name;
    std::string_view use;
    std::int64_t level;  // the level of "#SpecialFoldersMade" that first makes it
  };
  // Made and subscribed for every new folder account; an older one gets those its level
  // did not make yet at its next login, and subscriptions for those it has.
  static constexpr VSpecialFolder kSpecialFolders[] = {{"Sent", "\\Sent", 1},
                                                       {"Drafts", "\\Drafts", 1},
                                                       {"Trash", "\\Trash", 1},
                                                       {"Junk", "\\Junk", 1},
                                                       {"Archive", "\\Archive", 2}};
  static constexpr std::int64_t kSpecialFoldersLevel = 2;
  // The uses a client may give a mailbox it creates.
  static constexpr std::string_view kSpecialUses[] = {"\\Archive", "\\Drafts", "\\Junk", "\\Sent",
                                                      "\\Trash"};

  // Makes those of kSpecialFolders above the account's level that are missing, subscribes
  // the INBOX and every special folder there is, and records the level now made. A folder
  // that cannot be made is logged and left out.
  void createSpecialFolders();
  // Whether the special folders of this version's level were made.
  bool specialFoldersMade() const;
  // Adds the names missing from the subscriptions; false when they could not be saved.
  bool subscribeMailboxes(const std::vector<std::string>& names);
  // The special use of a mailbox: the one its info records, else the one of its name among
  // kSpecialFolders; empty for none.
  std::string specialUseOf(std::string_view name) const;
  // The use as kSpecialUses spells it, when `use` is one of them (letter case ignored).
  static std::optional<std::string_view> KnownSpecialUse(std::string_view use);

  // ---- Open mailboxes (VAccount_Mailboxes.cpp) -----------------------------------------------

  // The open mailbox of that name (the empty name and "INBOX" in any case are the INBOX),
  // shared with every other user of it. The handle keeps the account open too. Must be called
  // while the caller holds a use of the account, and with no account or domain lock held.
  VResult<VMailboxHandle> openMailbox(std::string_view name);
  std::int32_t openMailboxCount() const;
  // A UID validity never issued before by this account, recorded at once.
  std::uint32_t issueUIDValidity();
  // "AccountEnabled" of the settings; true when absent.
  bool accountEnabled() const;

 private:
  friend class VDomain;
  friend class VMailboxHandle;

  struct OpenMailbox {
    std::unique_ptr<VMailbox> mailbox;
    std::int32_t refCount = 0;
  };
  // Call with the account light lock held.
  OpenMailbox* findOpenMailboxLocked(std::string_view name);
  bool hasOpenMailboxesStartingWithLocked(std::string_view prefix) const;
  VResult<std::unique_ptr<VMailbox>> openMailboxOnDisk(std::string_view name);
  void retainMailbox(VMailbox* mailbox);
  void closeMailbox(VMailbox* mailbox);
  // The work of renameMailbox under the heavy lock.
  VStatus renameMailboxLocked(std::string_view oldName, std::string_view newName,
                              bool renameInferiors);
  // The listing step of one folder; `prefix` holds the names of the folders above.
  void listFolderContents(const std::string& folder, std::string_view pattern, std::string& prefix,
                          std::vector<std::string>& result, int depth) const;

  VAccount(std::string_view name, std::string_view type, VDomain& domain);
  // Call with infoLock_ held exclusively.
  bool writeInfoLocked(bool immediately);
  VStatus checkStorageLocked(std::int64_t size, bool reserve);
  // Call with optionsLock_ held. Stores the password as HashClearPassword says; a changed
  // password forgets the account's cached checks and the postmaster's first-password file.
  bool publishOptionsLocked(const VSettings& settings);
  // Whether `password` matches the stored hash, through the cache of recent checks.
  bool verifyHash(std::string_view password, const std::string& hash) const;
  // After a changed password: forgets the cached checks and the first-password file.
  void passwordChanged();
  // Records a login in the info (nothing for a check that is not one: no `loginFrom`).
  void recordLogin(bool succeeded, const std::optional<VIPAddress>& loginFrom,
                   std::string_view protocol);

  std::atomic<std::shared_ptr<const VSettings>> options_;
  // Serializes the writers of options_ (read, change, write the file, publish). Taken alone.
  VLock optionsLock_{"account options"};
  mutable VLock infoLock_{"account service"};
  VSettings info_;                   // guarded by infoLock_
  bool infoHasBeenUpdated_ = false;  // guarded by infoLock_
  const std::string accountFileOrFolderName_;
  const std::string accountType_;
  VDomain* const inDomain_;    // not owned; the domain's record outlives its open accounts
  std::int32_t refCount_ = 0;  // guarded by the domain light lock
  // The account as its mailboxes see it; declared before the open mailboxes, which refer to it.
  VAccountMailboxOwner mailboxOwner_{*this};
  std::vector<OpenMailbox> openMailboxes_;  // guarded by the account light lock
  // Sending limits: the recipients sent to, read from their file at first use. A leaf lock.
  void recordSendingRefusal(std::string_view text);
  bool knowsRecipientLocked(const std::string& address);
  std::mutex sendingLock_;
  std::optional<std::unordered_set<std::string>> sentRecipients_;  // guarded by sendingLock_
  const std::string name_;
  const std::string logName_;
};

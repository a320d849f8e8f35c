#pragma once
// VIMAPInput: one IMAP4rev1 connection (RFC 3501, with the extensions tCapabilities and
// tExtensionCapabilities name: LITERAL+, IDLE, MOVE, SPECIAL-USE, QUOTA and more). It logs in
// through the account layer, manages the account's mailboxes, selects one and works on a
// snapshot view of it, and reports what other sessions and local delivery changed as
// untagged EXISTS, RECENT, EXPUNGE and FETCH responses.
//
// Threads: one stream thread of the IMAP listener's dispatcher at a time runs the
// conversation. Between commands and inside IDLE the session parks (VStream::parkUntil): it
// holds no thread until the client writes, its time-out passes or (in IDLE) its mailbox
// changes, and any pool thread then continues it in resumeInput; parkedIn_ says where. Only
// abort() and the mailbox's wake-up (wakeParked) come from other threads. The view and message
// texts are read under the mailbox's shared lock; responses are built while it is held and written
// only after it is released, so a client that stops reading never holds up delivery or other
// sessions. Flag changes, appends and removals take the exclusive lock inside the mailbox.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/VIMAPSyntax.h"
#include "access/VPreLoginWindow.h"
#include "access/VSpooledLiteral.h"
#include "accounts/VAccountHandle.h"
#include "accounts/VMailboxHandle.h"
#include "core/VFileDescriptor.h"
#include "core/VSettingRule.h"
#include "core/VStatus.h"
#include "mailbox/VMailboxWatcher.h"
#include "net/VStream.h"

struct VFetchItem;
class VFetchMessage;
struct mailboxView;
struct messageView;

class VIMAPInput : public VStream {
 public:
  static constexpr int kReadTimeOut = 1800;    // seconds to wait for a command after login
  static constexpr int kWriteTimeOut = 120;    // seconds for every write
  static constexpr int kIdleLimit = 1800;      // seconds an IDLE may last
  static constexpr int kIdlePollSeconds = 15;  // look for changes even without a wake-up
  // SEARCH lets the mailbox's shared lock go after this many messages, or after reading this
  // many bytes of their texts, whichever comes first.
  static constexpr std::size_t kSearchBatchMessages = 100;
  static constexpr std::uint64_t kSearchBatchBytes = 4 * 1024 * 1024;
  // The literals of one command count together against the limit. LOGIN needs no more;
  // larger literals before login end the connection.
  static constexpr std::uint64_t kLiteralMaxBeforeLogin = 8192;
  // The longest command line before login (CR LF not counted): more than any command then
  // needs.
  static constexpr std::size_t kLineMaxBeforeLogin = kDefaultReadBufferSize - 2;
  // After login, when the SMTP message size limit is switched off (-1 or 0).
  static constexpr std::uint64_t kLiteralMax = 64 * 1024 * 1024;
  // What one command may hold in memory, its literals included; only the message of an
  // APPEND goes to a temporary file instead (VSpooledLiteral.h) and does not count here.
  static constexpr std::size_t kCommandMax = 2 * kMaxRespBufferSize;

  static constexpr const char* tGreeting = "Zelmora IMAP Server ^0 at ^1 ready";
  static constexpr const char* tBye = "Zelmora IMAP closing connection";
  static constexpr const char* tLoginTimeOut = "login time-out, closing connection";
  static constexpr const char* tCapabilities = "IMAP4rev1 LITERAL+ IDLE UIDPLUS";
  // The extensions added to the base list, kept apart so that each keeps its own line.
  static constexpr const char* tExtensionCapabilities =
      "LITERAL- MOVE UNSELECT NAMESPACE ID ENABLE CHILDREN SASL-IR SPECIAL-USE CREATE-SPECIAL-USE "
      "LIST-EXTENDED LIST-STATUS QUOTA QUOTA=RES-STORAGE";
  static constexpr const char* tServerName = "Zelmora";
  static constexpr const char* tNamespaces = "((\"\" \"/\")) NIL NIL";
  static constexpr const char* tCompleted = "completed";
  static constexpr const char* tSyntaxError = "syntax error";
  static constexpr const char* tSystemError = "system error";
  static constexpr const char* tNotLoggedIn = "not logged in";
  static constexpr const char* tNoMailboxSelected = "no mailbox selected";
  static constexpr const char* tSomeExpunged = "some messages have been expunged";
  static constexpr const char* tSomeDeleted = "some messages have been deleted";
  // Keywords and resynchronization (RFC 7162); offered after tExtensionCapabilities.
  static constexpr const char* tSyncCapabilities = " CONDSTORE QRESYNC";
  static constexpr const char* tTooManyKeywords = "[LIMIT] too many keywords in this mailbox";
  static constexpr const char* tQResyncNotEnabled = "QRESYNC is not enabled";
  static constexpr const char* tIdling = "+ idling\r\n";
  static constexpr const char* tSendLiteral = "+ Send the additional command text\r\n";
  static constexpr const char* tDoneMissing = "the DONE keyword missing";
  static constexpr const char* tAlreadyLoggedIn = "you have already logged in";
  static constexpr const char* tUnsupportedMechanism = "unsupported mechanism";
  static constexpr const char* tBeginTLS = "Begin TLS negotiation now";
  static constexpr const char* tTLSAlreadyActive = "TLS is already active";
  static constexpr const char* tTLSNotAvailable = "TLS not available";
  // RFC 5530's response code of a login refused for want of TLS.
  static constexpr const char* tPrivacyRequired = "[PRIVACYREQUIRED] login requires TLS";
  static constexpr const char* tBadReference = "bad reference";
  static constexpr const char* tUnknownSpecialUse = "[USEATTR] unsupported special use";
  static constexpr const char* tNoSuchQuotaRoot = "no such quota root";
  static constexpr const char* tExamineOnly = "mailbox is open for EXAMINE only";
  static constexpr const char* tSameMailbox = "cannot copy to the same mailbox";
  static constexpr const char* tReadFailed = "failed to read a message";
  static constexpr const char* tCannotParse = "failed to parse the mailbox";
  static constexpr const char* tNotExpunged = "failed to remove the deleted messages";
  static constexpr const char* tMailboxDoesNotExist = "mailbox does not exist";
  static constexpr const char* tMailboxNotSelectable = "mailbox is not selectable";
  static constexpr const char* tNulInMessage = "a message may not contain NUL bytes";
  static constexpr const char* tNoRoomForMessage = "no room to take in the message";
  static constexpr const char* tTooManyFetchItems = "too many FETCH items";
  static constexpr const char* tFetchItemsTooLong = "FETCH item list too long";
  static constexpr const char* tBadTag = "bad command tag";
  static constexpr const char* tUnknownCommand = "unknown command";
  static constexpr const char* tUnknownUIDCommand = "unknown UID command";
  static constexpr const char* tLineTooLong = "command line too long";
  static constexpr const char* tLiteralTooLarge = "literal too large";
  static constexpr const char* tBadCharset = "[BADCHARSET (UTF-8 US-ASCII)] unsupported charset";
  // Reasons of refused logins, for the log.
  static constexpr const char* tIncorrectPassword = "incorrect password";
  // The account option that lists the subscribed mailboxes.
  static constexpr const char* keySubscription = "subscription";
  static constexpr VSettingRule ruleSubscription = VSettingRule::List(keySubscription);

  // A refused login is answered after the process-wide VLoginFailure::Delay().
  VIMAPInput() = default;
  // For tests: a refused login is answered after this delay instead.
  explicit VIMAPInput(std::chrono::milliseconds refusedLoginDelay)
      : refusedLoginDelay_(refusedLoginDelay) {}
  ~VIMAPInput() override;

  // For tests: SEARCH takes batches of `messages` and calls `hook` between two of them, while
  // it holds no lock.
  void setSearchBatches(std::size_t messages, std::function<void()> hook) {
    searchBatchMessages_ = messages;
    searchBatchHook_ = std::move(hook);
  }

 protected:
  void processInput() override;
  // Continues the conversation where it parked: the next command, or the IDLE.
  void resumeInput(VParkWake why) override;
  // Ends the relay trust this session started, then releases the view, the mailbox and the
  // account.
  void cleanup() override;

 private:
  // VIMAPInput.cpp: reading commands and choosing their handler.
  // Reads and runs commands until the conversation ends or the session parks. `resumed`:
  // the session comes back from a park whose time-out (waitStarted_, waited_) still holds.
  void serveCommands(bool resumed);
  // No command came in time: before login "* BYE" with tLoginTimeOut; the end either way.
  void commandTimedOut();
  enum class VCommandRead { kRead, kParked, kLost, kTooLong, kLiteralTooLarge };
  // The first line of the next command, within the wait's time-out (waitStarted_, waited_);
  // kParked when the session parked for it, with the part of the line that came kept.
  VCommandRead readFirstLine();
  // The command whose first line readFirstLine read, with its literals (see VIMAPSyntax.h),
  // asking for synchronizing ones.
  VCommandRead readCommand(std::string& command);
  // Before login a line must come whole within readTimeOut(), however slowly its bytes come
  // in: it is gathered in the input buffer (kDefaultReadBufferSize bytes, more than any
  // command before login needs; a longer line is kTooLong) with the time left each time.
  VCommandRead gatherLineBeforeLogin();
  // Exactly `count` bytes, first from the input buffer, then from the socket, into `out` or,
  // without it, into spooled_.
  bool readLiteralData(std::uint64_t count, std::string* out);
  // Moves the literal announced at the end of `command` into a new spooled_ and leaves an
  // empty literal ("{0}") in its place. False when the connection is lost; a file that cannot
  // be made or written is left failed() and the APPEND answered with NO.
  bool spoolLiteral(std::string& command, std::uint64_t count);
  std::uint64_t literalLimit() const;
  // Seconds to wait for the next piece of a command: kReadTimeOut after login; before it the
  // module's "PreLoginTimeOut", and never past the end of "MaxPreLoginTime" (0 once passed).
  int readTimeOut() const;
  // Before login: enters the module's count of such sessions and starts the login deadline.
  // False (answered with a BYE) when they hold their share of the channels already.
  bool startPreLogin();
  // Leaves that count, at login or at the end of the session.
  void endPreLogin();
  void runCommand(VIMAPScanner& scanner);
  void runUIDCommand(VIMAPScanner& scanner);
  // tCapabilities with STARTTLS while it may be used, and LOGINDISABLED while a login needs
  // TLS first.
  std::string capabilities() const;
  void startTLSCommand(VIMAPScanner& scanner);

  // Response (VIMAPInput_Response.cpp). A failed write ends the conversation.
  bool send(std::string_view data);
  // "<tag> <word> <text>" for the current command.
  bool sendTagged(std::string_view word, std::string_view text);
  bool sendOK() { return sendTagged("OK", tCompleted); }
  bool sendBad(std::string_view text) { return sendTagged("BAD", text); }
  bool sendNo(std::string_view text) { return sendTagged("NO", text); }
  // NO with the error text; "[TRYCREATE]" in front of the errors that creating would cure.
  void reportMailboxFailure(std::string_view error);
  bool checkLogin();
  bool checkSelected();
  // Whether a client's mailbox name may reach the file system at all.
  static bool AcceptableMailboxName(std::string_view name);
  // The mailbox a client names, checked by the name rules first; on failure the NO is sent
  // (with "[TRYCREATE]" where creating would cure it, when `tryCreate`) and nullopt returned.
  std::optional<VMailboxHandle> openNamedMailbox(const std::string& name, bool tryCreate);

  // Login (VIMAPInput_Login.cpp)
  void loginCommand(VIMAPScanner& scanner);
  // Logs in with a user name and password (LOGIN, AUTHENTICATE PLAIN), or refuses.
  void login(const std::string& user, std::string_view password,
             std::chrono::steady_clock::time_point attemptStarted);
  void refuseLogin(std::string_view user, std::string_view reason,
                   std::chrono::steady_clock::time_point attemptStarted);

  // Mailboxes (VIMAPInput_Mailboxes.cpp)
  void createCommand(VIMAPScanner& scanner);
  void deleteCommand(VIMAPScanner& scanner);
  void renameCommand(VIMAPScanner& scanner);
  // INBOX itself stays: its messages move into the new mailbox, its sub-mailboxes stay.
  void renameInbox(std::string_view newName);
  void subscribeCommand(VIMAPScanner& scanner, bool subscribe);
  void statusCommand(VIMAPScanner& scanner);
  // Whether STATUS knows every item (in any letter case).
  static bool StatusItemsKnown(const std::vector<std::string>& items);
  // The STATUS data of a mailbox ("MESSAGES 3 UIDNEXT 7"), or false with the text to refuse
  // with. The items must be known.
  bool statusData(const std::string& name, const std::vector<std::string>& items, std::string& data,
                  std::string& error);
  // "* LIST (flags) "/" name": `extra` flags first, then \Noselect or \Marked/\Unmarked,
  // the children and the special use.
  std::string listLine(std::string_view keyword, std::string_view name, bool selectable,
                       std::string_view extra = {}) const;

  // List (VIMAPInput_List.cpp)
  void listCommand(VIMAPScanner& scanner, bool subscribed);
  std::vector<std::string> subscriptions() const;
  // The mailboxes and folders (not selectable) matching `pattern` below `reference`, with
  // their full names; `badReference` set when the reference leads nowhere.
  std::vector<std::pair<std::string, bool>> matchingMailboxes(const std::string& reference,
                                                              const std::string& pattern,
                                                              bool& badReference) const;

  // Extensions (VIMAPInput_Extensions.cpp)
  void unselectCommand(VIMAPScanner& scanner);
  void namespaceCommand(VIMAPScanner& scanner);
  void idCommand(VIMAPScanner& scanner);
  void enableCommand(VIMAPScanner& scanner);
  // Whether ENABLE turned the named capability (upper case) on for this session.
  bool enableExtension(std::string_view name);
  void authenticateCommand(VIMAPScanner& scanner);

  // Quota (VIMAPInput_Quota.cpp)
  void getQuotaCommand(VIMAPScanner& scanner);
  void getQuotaRootCommand(VIMAPScanner& scanner);
  // "* QUOTA "" (STORAGE used limit)" of the account; none when it has no size limit.
  std::optional<std::string> quotaResponse() const;
  // The error text with "[OVERQUOTA]" in front when the account is full (RFC 9208).
  static std::string OverQuota(std::string_view error);

  // Append (VIMAPInput_Append.cpp)
  void appendCommand(VIMAPScanner& scanner);

  // Select (VIMAPInput_Select.cpp)
  void selectCommand(VIMAPScanner& scanner, bool examineOnly);
  void closeMailbox();
  void closeCommand();
  void expungeCommand();
  // UID EXPUNGE (RFC 4315): removes only the \Deleted messages among the UIDs named.
  void uidExpungeCommand(VIMAPScanner& scanner);
  // The untagged responses of what changed in the selected mailbox since the last report;
  // takes the shared lock, writes nothing. EXPUNGE responses only with `expunges`.
  std::string collectMailboxUpdates(bool expunges);
  // Collects and sends them.
  bool reportMailboxUpdates(bool expunges);
  // Marks the view's entries that carry \Deleted for removal and removes them; with `only`,
  // just those of the entries at these indexes.
  VStatus expungeDeleted(const std::vector<std::size_t>* only = nullptr);

  // Store (VIMAPInput_Store.cpp)
  // The view's indexes the set names, in order; by UID only messages no other session
  // removed. Call with the shared lock held.
  std::vector<std::size_t> resolveSet(const VIMAPSequenceSet& set, bool uids) const;
  void storeCommand(VIMAPScanner& scanner, bool uids);
  // COPY, or with `move` MOVE (RFC 6851): the copies, then the originals expunged.
  void copyCommand(VIMAPScanner& scanner, bool uids, bool move = false);
  // Removes the view's entries at `indexes` whatever their flags (the originals of a MOVE).
  VStatus expungeMoved(const std::vector<std::size_t>& indexes);
  // Learn (VIMAPInput_Learn.cpp): copies into the Junk folder are reported as spam, copies
  // out of it (except into Trash) as ham, when "SpamLearnURL" is set.
  void reportForLearning(std::string_view target, std::span<const std::size_t> indexes);

  // Fetch (VIMAPInput_Fetch.cpp)
  void fetchCommand(VIMAPScanner& scanner, bool uids);
  // A section item whose data are sent after the lock is released: a range of the text in
  // slices, or HEADER.FIELDS made then; `after` is the rest of the response that follows.
  struct VFetchDeferred;  // VIMAPInput_Fetch.cpp
  // Appends the untagged FETCH response of one message to `out`, up to its first deferred
  // item; with `makesSeen` its flags show \Seen. Call with the shared lock held.
  void fetchResponse(const std::vector<VFetchItem>& items, std::size_t index,
                     const messageView& entry, bool makesSeen, VFetchMessage& message,
                     std::string& out, std::vector<VFetchDeferred>& deferred);
  // Sends `block` and then each deferred item followed by its `after`, taking the shared
  // lock for each slice read. False when the connection failed or the message went while
  // its data were under way (the session then ends: a literal cannot be taken back).
  bool sendDeferred(std::int32_t uid, VFetchMessage& message, std::string& block,
                    std::vector<VFetchDeferred>& deferred);

  // Search (VIMAPInput_Search.cpp)
  void searchCommand(VIMAPScanner& scanner, bool uids);

  // Sync (VIMAPInput_Sync.cpp): keywords, CONDSTORE and QRESYNC (RFC 7162).
  // Reads the keyword table of the selected mailbox again (its names never move).
  void refreshKeywords();
  // The FLAGS of an entry with its keywords; `extra` flags are added.
  std::string flagList(const messageView& entry, messageFlags extra = 0) const;
  // " MODSEQ (n)" once CONDSTORE is on, for FETCH responses the server sends by itself.
  std::string modSeqData(const messageView& entry) const;
  // The FLAGS and PERMANENTFLAGS responses for the keyword table as it is now.
  std::string definedFlagsLines() const;
  // SELECT's parameters: "(CONDSTORE)" or "(QRESYNC (uidvalidity modseq [known-uids
  // [(seqs uids)]]))". False on a syntax error, or QRESYNC without ENABLE.
  struct VQResyncRequest {
    std::uint32_t uidValidity = 0;
    std::uint64_t modSeq = 0;
    std::optional<VIMAPSequenceSet> knownUIDs;  // none: every UID below UIDNEXT
  };
  bool readSelectParameters(VIMAPScanner& scanner, std::optional<VQResyncRequest>& request,
                            std::string_view& refusal);
  // "* VANISHED (EARLIER) uids" for the UIDs of `set` below `uidNext` that name no message
  // of the view (empty when there are none); call with the shared lock held.
  std::string vanishedEarlier(const VIMAPSequenceSet& set, std::int64_t uidNext) const;
  // What a client that knew the mailbox at `request.modSeq` has missed: VANISHED
  // (EARLIER) and the FETCH of each message changed since. Call with the shared lock held.
  std::string qresyncLines(const VQResyncRequest& request, std::int64_t uidNext) const;

  // Idle (VIMAPInput_Idle.cpp)
  void idleCommand();
  // Reports changes and parks until input, a change or the IDLE limit; with `input`, reads
  // the DONE line. True when the IDLE is over and commands follow; false when the session
  // parked again or the conversation ended.
  bool continueIdle(bool input);
  // Seconds an IDLE may last: the module's "IdleTimeOut".
  int idleLimit() const;
  enum class VIdleWake { kInput, kChange, kTimeOut, kFailed };
  // Waits up to `seconds` for input (also input already buffered) or a write to `wakeFd`.
  VIdleWake waitForInputOrChange(int wakeFd, int seconds);

  // What one connection has established, rebuilt whole at every greeting: the object serves
  // one connection after another, and a flag left over from the last one (CONDSTORE,
  // QRESYNC) changed what the next client was sent.
  struct VSessionState {
    std::uint32_t startTime = 0;
    bool ended = false;
    std::string userName;
    bool canModify = false;
    bool examineOnly = false;
    bool condStore = false;  // CONDSTORE is on (RFC 7162): MODSEQ in unsolicited FETCH
    bool qresync = false;    // QRESYNC is on: VANISHED instead of EXPUNGE
    std::vector<std::string> keywordNames;  // of the selected mailbox, as last read
    std::size_t keywordsShown = 0;          // names the client was last told of in FLAGS
    bool tempClientActive = false;          // this session entered the address as active
  };
  VSessionState session_;
  std::string tag_;  // of the command being served
  VAccountHandle userAccount_;
  VMailboxHandle mailbox_;          // the selected mailbox
  mailboxView* theView_ = nullptr;  // owned by mailbox_ until releaseView
  std::optional<std::chrono::milliseconds> refusedLoginDelay_;  // none: the process-wide one
  std::size_t searchBatchMessages_ = kSearchBatchMessages;
  std::function<void()> searchBatchHook_;
  VPreLoginWindow preLogin_;  // from the greeting to the login
  // The message text of the APPEND being read or served, when it was kept out of memory.
  std::unique_ptr<VSpooledLiteral> spooled_;
  // Where the session parked, so that resumeInput goes on there.
  enum class VParkedIn { kNothing, kCommand, kIdle };
  VParkedIn parkedIn_ = VParkedIn::kNothing;
  std::chrono::steady_clock::time_point waitStarted_;  // of the wait for the next command
  int waited_ = 0;                                     // its time-out in seconds
  std::chrono::steady_clock::time_point idleStarted_;  // of the IDLE under way
  // While in IDLE: the selected mailbox wakes this session on every change.
  std::optional<VMailboxWatcher> idleWatcher_;
};

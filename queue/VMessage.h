#pragma once
// VMessage: one queued message in memory, built by the enqueuer from its queue file and
// removed by the dequeuer once its last recipient has been handled. It owns its addresses
// (VAddress) and shares one open queue file among every delivery thread working on it.
//
// Ownership: messages are shared (std::shared_ptr) between the registry of all messages, the
// host queues and the dequeuer.
//
// Locks, in nesting order:
//   "message queue" (mainLock)        the registry of all messages
//   "heavy file opener"               serialises the slow opens and closes of message files
//   "light file opener"               fileHandle_, fileHandleRefCount_ of every message, and
//                                     the count of open message files
// Positioned reads and writes use pread/pwrite on the shared descriptor, which cannot
// interleave, so they need no lock of their own. activeAddresses_ and doneAddresses_ change
// only under the dequeuer's lock, except while the enqueuer builds a message nobody else can
// see yet. The other fields are set by the enqueuer before the message is registered and only
// read afterwards (hasReleasedActiveAddresses_ only by the dequeuer).

#include <atomic>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VFileDescriptor.h"
#include "core/VLog.h"
#include "core/VSettingRule.h"
#include "core/VStatus.h"
#include "queue/VAddress.h"

class VModule;
class VSettings;
class VTempFile;
struct addressDone;  // one finished address waiting for the dequeuer
struct messageDone;  // the dequeuer's pending record of a message
struct VTempRoutes;  // the enqueuer's routes while it reads one file

// The return path, and the addresses found in the headers that reports may go to.
enum class VInactiveAddressType : std::uint8_t {
  kReturnPath = 0,  // the 'P' line
  kErrorsTo = 1,
  kFrom = 2,
  kSender = 3,
  kReturnReceiptTo = 4,
  kReplyTo = 5,
};

struct inactiveAddress {
  VInactiveAddressType addressType;
  std::string name;
};

inline constexpr char tUnknownReturnPath[] = "<Unknown>";
// Subject and Message-Id texts are kept to this many bytes.
inline constexpr std::size_t kMessageHeaderTextMax = 50;

class VMessage : public std::enable_shared_from_this<VMessage> {
 public:
  // ---- Class-wide (VMessage.cpp) ---------------------------------------------------------

  // Creates the locks once. Start-up, before the enqueuer and the dequeuer.
  static void init();
  // Writes "+++ allMessages queue is not empty on quit" and "+++ not all message files are
  // closed" when so, then disposes of the locks.
  static void close();
  // A new empty message for a queue file, not yet registered.
  static std::shared_ptr<VMessage> create(std::uint32_t fileID);
  // Appends the message to the registry of all messages (it keeps a reference).
  static void registerMessage(const std::shared_ptr<VMessage>& message);
  // The registered message with that ID, or nullptr.
  static std::shared_ptr<VMessage> messageByID(std::uint32_t fileID);
  // Calls `visit` for every registered message in order of enqueueing, under the registry
  // lock: `visit` must not call back into the registry.
  static void forEachMessage(const std::function<void(const VMessage&)>& visit);
  static std::size_t messageCount();
  // Every queued message: those in memory and the files still waiting for the enqueuer.
  static std::size_t queuedMessageCount();
  // The queued files not read in yet (beyond "QueueMemoryLimit", or just submitted).
  static std::size_t waitingFileCount();
  static std::int32_t nOpenMessages();

  ~VMessage();
  VMessage(const VMessage&) = delete;
  VMessage& operator=(const VMessage&) = delete;

  // Takes the message out of the registry and, when every address reached a final status,
  // deletes its queue file. Logs "%f deleting from system" (or "removing" when an address
  // was given back: the file then stays for the next start). A message with a pending done
  // record or active addresses only leaves the registry ("+++" console line).
  void remove();

  // ---- Shared file access (VMessage_File.cpp) --------------------------------------------

  // Opens the queue file on first use; every success must be matched by one closeFile.
  // A file that cannot be opened marks the message unopenable: later calls fail at once.
  bool openFile();
  void closeFile();
  // Closes the file when nobody uses it.
  void tryToClose();
  // Takes over the enqueuer's open descriptor of the submitted file, as one use.
  void adoptFileHandle(VFileDescriptor file);
  // Reads up to `length` bytes at `offset`; a short read counts as success and `*got` (when
  // given) says how many bytes came. The caller must hold a use (openFile).
  bool readFile(std::uint64_t offset, void* buffer, std::size_t length, std::size_t* got = nullptr);
  // Writes all `length` bytes at `offset`. The caller must hold a use (openFile).
  bool writeFile(std::uint64_t offset, const void* bytes, std::size_t length);
  // Rewrites an 'R' line's status and time stamp in place (33 bytes; nothing else moves).
  bool updateEnvelope(const VAddress& address, VAddressStatus status, std::uint32_t gmtSeconds);
  bool isUnopenable() const { return unopenable_.load(); }
  std::int32_t fileUsers() const;

  // ---- Addresses (VMessage.cpp) ----------------------------------------------------------

  // Takes ownership of `address` and appends it to the active addresses.
  VAddress* appendActiveAddress(std::unique_ptr<VAddress> address);
  // Unlinks a handled address from the active addresses; the message keeps owning it.
  void removeActiveAddress(VAddress* address);
  const VMessageAddressList& activeAddresses() const { return activeAddresses_; }
  messageDone* doneAddresses() const { return doneAddresses_; }
  void setDoneAddresses(messageDone* record) { doneAddresses_ = record; }

  // Adds a record at the head of the inactive addresses.
  void addInactive(std::string_view name, VInactiveAddressType type);
  const std::forward_list<inactiveAddress>& inactiveAddresses() const { return inactiveAddresses_; }
  // The address text of the return path ("<>" for an empty one), or "<Unknown>".
  std::string_view returnPath() const;
  // Applies the letters of an 'O' line.
  void readOptions(std::string_view letters);

  // ---- Fields ----------------------------------------------------------------------------
  std::uint32_t fileID() const { return fileID_; }
  std::uint32_t createDate() const { return createDate_; }
  void setCreateDate(std::uint32_t gmtSeconds) { createDate_ = gmtSeconds; }
  std::uint64_t fileSize() const { return fileSize_; }
  void setFileSize(std::uint64_t size) { fileSize_ = size; }
  std::uint64_t messageOffset() const { return messageOffset_; }
  void setMessageOffset(std::uint64_t offset) { messageOffset_ = offset; }
  std::uint64_t headersEndOffset() const { return headersEndOffset_; }
  void setHeadersEndOffset(std::uint64_t offset) { headersEndOffset_ = offset; }
  bool isTrusted() const { return isTrusted_; }
  void setTrusted(bool trusted) { isTrusted_ = trusted; }
  bool onFaultReturnEntireMessage() const { return onFaultReturnEntireMessage_; }
  void setOnFaultReturnEntireMessage(bool entire) { onFaultReturnEntireMessage_ = entire; }
  bool receiptOnDelivered() const { return receiptOnDelivered_; }
  void setReceiptOnDelivered(bool receipt) { receiptOnDelivered_ = receipt; }
  bool hasReleasedActiveAddresses() const { return hasReleasedActiveAddresses_; }
  void setHasReleasedActiveAddresses(bool released) { hasReleasedActiveAddresses_ = released; }
  bool testDelivery() const { return testDelivery_; }
  void setTestDelivery(bool test) { testDelivery_ = test; }
  const std::optional<std::string>& subject() const { return subject_; }
  void setSubject(std::string_view text);  // kept to 50 bytes
  const std::optional<std::string>& messageID() const { return messageID_; }
  void setMessageID(std::string_view text);  // kept to 50 bytes
  const std::optional<std::string>& envelopeID() const { return envelopeID_; }
  void setEnvelopeID(std::string_view text) { envelopeID_ = std::string(text); }

  // ---- Enqueuer (VMessage_Enqueue.cpp) ------------------------------------------------------

  // Creates the queue of submitted files and becomes the queue files' submit sink. Start-up,
  // before the queue files are started.
  static void initializeEnqueuer();
  // Starts the enqueuer thread: the files of the previous run first, then submitted ones.
  static void startEnqueuer();
  // First step of shutdown. Files submitted later stay in the queue directory for the next
  // start ("%f accepted, but processing has stopped").
  static void stopEnqueuer();
  // A message left the registry: the enqueuer may read the next waiting file, and the flow
  // control gets a token. Called without the registry lock.
  static void messageLeftMemory();
  // Hands a submitted file to the enqueuer; on the submitter's thread.
  static void submit(std::unique_ptr<VTempFile> file);
  // Builds, registers and hands on the message of one file. Enqueuer thread only. Whether
  // the message was registered (a file that could not be read stays where it is or was
  // moved aside).
  static bool newMessage(std::unique_ptr<VTempFile> file);
  // "EnqueuerLogLevel" of the main settings.
  static constexpr VSettingRule enqueuerSettingRules[] = {
      VSettingRule::Number("EnqueuerLogLevel", kLogCrashesOnly, kLogAllInfo)};
  static void getEnqueuerSettings(VSettings& settings);
  static bool setEnqueuerSettings(const VSettings& settings);

  // ---- Reading a queue file (VMessage_Creator.cpp) -------------------------------------------

  // Reads the envelope and the headers of `file` into this message and routes every waiting
  // recipient into `routes`. An error text when the file cannot be used; throws
  // std::bad_alloc when memory ran out.
  VStatus scan(VTempFile& file, VTempRoutes& routes);
  // Records every address of a header value (up to the first that does not parse).
  bool putSupplAddress(std::string_view value, VInactiveAddressType type);
  // Hands every batch to its module, or reports it done when it has none.
  void enqueueTempRoutes(VTempRoutes& routes);
  // Reports every address of the list done: status 1 for a discarded address, else 4.
  void enqueueFailedAddresses(std::string_view text, VBatchAddressList& addresses);

  // ---- Dequeuer (VMessage_Dequeue.cpp) -------------------------------------------------------

  using Clock = std::uint32_t (*)();  // GMT seconds; tests pass their own

  // A module (or the enqueuer, with none) is done with `address`: it leaves the active
  // addresses and waits for the dequeuer, which rewrites its envelope line and reports it.
  // Any thread. Results arriving after shutdown began are logged and ignored.
  void addressDone(VAddress* address, VModule* module, VAddressStatus status,
                   std::optional<std::string_view> report);
  // For the queue page: active and done addresses, and the first active address's text.
  void calcAddresses(int& nActive, int& nDone, std::string& firstActive) const;
  // Starts the dequeuer thread (message layer start-up). `clock` null means the system time.
  static void startDequeuer(Clock clock = nullptr);
  // Processes everything still pending, then ends the thread. Message layer shutdown.
  static void closeDequeuer();
  // Waits (at most that long, in small steps) until no record is due or being processed
  // (records still waiting for their deadline may remain); whether that happened. For tests.
  static bool waitForDequeuerIdle(int maxMilliseconds);
  // "DequeuerLogLevel" and "DequeuerWaitTime" (seconds a local delivery waits for a
  // mailbox in use) of the main settings.
  static constexpr std::int32_t kMaxDequeuerWaitTime = 172800;
  static constexpr VSettingRule ruleDequeuerLogLevel =
      VSettingRule::Number("DequeuerLogLevel", kLogCrashesOnly, kLogAllInfo);
  static constexpr VSettingRule ruleDequeuerWaitTime =
      VSettingRule::Number("DequeuerWaitTime", 0, kMaxDequeuerWaitTime);
  static constexpr VSettingRule dequeuerSettingRules[] = {ruleDequeuerLogLevel,
                                                          ruleDequeuerWaitTime};
  static void getDequeuerSettings(VSettings& settings);
  static bool setDequeuerSettings(const VSettings& settings);

  // ---- Administration (VMessage_Admin.cpp) ---------------------------------------------------
  // What the queue pages do to a queued message, on an HTTP session thread.

  static constexpr const char* tDeletedReport = "deleted from the queue by the administrator";

  // One recipient as the message page shows it.
  struct AddressState {
    std::string address;  // as the envelope holds it
    VAddressStatus status = VAddressStatus::kWaiting;
    bool delivering = false;        // a delivery thread holds its host now
    std::string host;               // the host it waits for; empty when it waits in no host queue
    std::uint32_t nextAttempt = 0;  // GMT seconds; 0 = as soon as possible
    std::string lastReply;          // of the last failed attempt
    std::string tlsPolicy;          // the TLS policy of its host's last connection
  };
  // Every recipient of the envelope with its state; empty when the file cannot be read.
  std::vector<AddressState> addressStates();
  // Takes the message's waiting addresses out of every host queue and finishes them without
  // any report to the sender (the administrator clears spam, say); `who` goes to the log.
  // Refused, changing nothing, while a delivery thread holds an address of it.
  static VStatus DeleteFromQueue(std::uint32_t fileID, std::string_view who);
  // Makes the hosts the message waits for due at once.
  static VStatus RetryNow(std::uint32_t fileID, std::string_view who);
  // Set by DeleteFromQueue before its addresses are finished: no report is made for them.
  bool deletedByAdministrator() const { return deletedByAdministrator_.load(); }

  // ---- Held messages (VMessage_Hold.cpp) -----------------------------------------------------
  // A queue file whose envelope has a hold line ("H <reason>", written when a mail filter
  // quarantines the message) is read in and listed like any other, but its recipients wait
  // in no host queue until the administrator releases it (RetryNow) or deletes it
  // (DeleteFromQueue). Releasing overwrites the line's marker with 'h', so a restart does
  // not hold it again.

  static constexpr char kHoldMarker = 'H';
  static constexpr char kReleasedMarker = 'h';
  // The envelope line that holds a message: "H " + the reason (control characters dropped,
  // at most 200 bytes) + CR LF.
  static std::string FormHoldLine(std::string_view reason);
  // Called by the reader of the envelope.
  void setHeld(std::string_view reason, std::uint64_t lineOffset);
  bool isHeld() const;
  std::string heldReason() const;

  // ---- Delivery reports (VMessage_Report.cpp) ------------------------------------------------

  // A report file being composed (kind 4 failure report, 1 receipt) with its headers and the
  // start of its text part written, or nullptr when none is made ("<Unknown>" or empty return
  // path, no ready file).
  std::unique_ptr<VTempFile> createReceiptFile(int kind, std::string& formalReport);
  // One block of the text part, and the address's group of the delivery-status part.
  void putReportLine(VTempFile& file, const struct addressDone& record,
                     std::string_view templateText, std::string& formalReport);
  // Finishes and submits a report; false when it could not be stored.
  bool submitReceiptFile(std::unique_ptr<VTempFile> file, const std::string& formalReport);
  // The MIME boundary of this message's reports.
  std::string storeBoundary() const;
  // Why no report may go to the return path (ForgedSenderReasonInHeader over the start of the
  // stored header); empty when reports may go. The caller must hold a use (openFile).
  std::string forgedSenderReason();

 private:
  explicit VMessage(std::uint32_t fileID);

  // Registry links: set while registered, guarded by mainLock.
  std::optional<std::list<std::shared_ptr<VMessage>>::iterator> registryPosition_;

  VMessageAddressList activeAddresses_;
  messageDone* doneAddresses_ = nullptr;  // not owned
  std::vector<std::unique_ptr<VAddress>> ownedAddresses_;

  std::int32_t fileHandleRefCount_ = 0;  // guarded by lightOpenerLock
  std::atomic<bool> unopenable_{false};  // written under lightOpenerLock
  VFileDescriptor fileHandle_;           // guarded by lightOpenerLock

  std::forward_list<inactiveAddress> inactiveAddresses_;  // newest first
  std::uint32_t createDate_ = 0;
  const std::uint32_t fileID_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t messageOffset_ = 0;
  std::uint64_t headersEndOffset_ = 0;
  bool isTrusted_ = false;
  bool onFaultReturnEntireMessage_ = false;
  bool receiptOnDelivered_ = false;
  bool hasReleasedActiveAddresses_ = false;
  bool testDelivery_ = false;
  std::optional<std::string> subject_;
  std::optional<std::string> messageID_;
  std::optional<std::string> envelopeID_;
  std::atomic<bool> deletedByAdministrator_{false};

  // Held messages (VMessage_Hold.cpp). The lock is a leaf.
  // Keeps the routes of a held message instead of enqueueing them; false when not held.
  bool holdRoutes(VTempRoutes& routes);
  // The held routes, now the caller's (nullptr when not held); marks the file released.
  std::unique_ptr<VTempRoutes> takeHeldRoutes();
  mutable std::mutex holdLock_;
  std::optional<std::string> heldReason_;  // guarded by holdLock_
  std::uint64_t heldOffset_ = 0;
  std::unique_ptr<VTempRoutes> heldRoutes_;  // guarded by holdLock_
};

#pragma once
// VLocal: the module "LOCAL", local delivery. It routes the addresses of the server's own
// domains, keeps a host queue in which every destination account is one "host", and runs one
// deliverer thread that stores each queued message into the INBOX of the account (or of every
// account of a domain) with "Return-Path:" and "X-Real-To:" headers in front, and reports
// every address to the dequeuer.
//
// Threads: routing and enqueue run on the enqueuer's thread (routing also on SMTP session
// threads); delivery on the single deliverer thread, one host and one batch at a time.
// The host queue has its own lock; accounts and mailboxes are shared with the access
// protocols through their own locks. `stopFlag_` is written by the closing thread and read
// by the others.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/VModule.h"
#include "core/VSettingRule.h"
#include "queue/VHostsQueue.h"

class VAccount;
class VDomain;
class VLocalMessageSource;
class VSettings;
struct VSieveActiveScript;
struct VSieveOutcome;
class VHost;
class VMailbox;
struct VAccountListEntry;
struct messageBatch;

class VLocal : public VModule {
 public:
  static constexpr const char* tLocal = ".local";
  static constexpr const char* tDeliveredToUser = "delivered to the user mailbox";
  static constexpr const char* tDeliveredToAll = "delivered to the all user mailboxes";
  static constexpr const char* tUnknownDomain = "Unknown domain";
  static constexpr const char* tDistributionProhibited = "distribution prohibited";
  // A temporary failure is tried again after this long, for at most kRetryLimit seconds
  // after the message was queued; then it fails for good with its error text.
  static constexpr std::uint32_t kRetryDelay = 300;
  static constexpr std::uint32_t kRetryLimit = 4 * 24 * 3600;
  // The deliverer threads of a module made by Create: enough to keep a few mailboxes busy
  // at once on a small machine.
  static constexpr std::size_t kDefaultDeliverers = 3;
  // At most this many messages, and after the first no more than kStoreBatchBytes of
  // text, are stored under one hold of a mailbox's lock, so that a long queue does not
  // keep the mailbox's readers waiting.
  static constexpr std::size_t kStoreBatchMessages = 64;
  static constexpr std::uint64_t kStoreBatchBytes = 4 * 1024 * 1024;

  // The module with its queue and running deliverers, as the server creates it.
  static std::unique_ptr<VModule> Create();
  // A module whose deliverers have not started yet; `clock` (GMT seconds, null for the
  // system time) drives the retry delays, so tests can pass their own. `deliverers` (at
  // least 1) is the number of deliverer threads start() runs.
  explicit VLocal(VHostsQueue::Clock clock = nullptr, std::size_t deliverers = kDefaultDeliverers);
  ~VLocal() override;

  // Starts the deliverer threads.
  void start();
  // Stops taking batches, stops the queue, waits for the deliverers to finish the batches
  // they are storing, then closes the queue (waiting addresses are given back).
  void close() override;

  std::optional<VRouteResult> routeAddress(std::string& domain, std::string& localName,
                                           bool final) override;
  void enqueue(const std::shared_ptr<VMessage>& message, std::string_view host, VAddress* head,
               VAddress* tail) override;
  // Local delays are not kept across a restart: the next start tries at once.
  void rememberDelay(std::uint32_t untilTime, std::string_view host) override;
  void withHostsQueue(const std::function<void(VHostsQueue&)>& visit) override {
    visit(*theQueue_);
  }

  // True while every deliverer thread runs.
  bool check_alive() const {
    return !delivererThreads_.empty() && runningDeliverers_.load() == delivererThreads_.size();
  }
  VHostsQueue& theQueue() { return *theQueue_; }

  // ---- Headers of a stored copy (VLocal_Headers.cpp), pure --------------------------------

  // "Return-Path: <path>" CR LF; "<Unknown>" for an empty path.
  static void AddReturnPathHeader(std::string& headers, std::string_view returnPath);
  // The recipients, folded after 70 characters into continuation lines; addresses that are
  // empty or of 196 characters or more are left out, the last "%" of each is shown as "@".
  // Nothing when no address is left.
  static void AddXRealToHeaders(std::string& headers, const std::vector<std::string>& addresses);
  // Whether a delivery error text is final (the address fails) rather than a condition that
  // may pass (the address is tried again later).
  static bool IsPermanentDeliveryError(std::string_view text);

  // ---- Junk (VLocal_Junk.cpp) --------------------------------------------------------------
  // The folder marked mail goes to, when the account has it.
  static constexpr const char* tJunkMailbox = "Junk";
  // Whether a header block (any line ends) carries the mark of a spam check: "X-Spam: Yes"
  // or "X-Spam-Flag: YES", any case.
  static bool IsMarkedAsJunk(std::string_view headerText);

  // ---- Sieve (VLocal_Sieve.cpp) ------------------------------------------------------------
  // An account with an active script (VSieveScriptCache) gets each message as the script
  // decides: keep and fileinto store it (with imap4flags' flags), discard drops it, redirect
  // and vacation queue new messages (VSieveSender), reject and ereject fail the address with
  // the script's reason, so the sender gets a failure report. A script that cannot run, a
  // run that fails, and an action that cannot be done leave the message in INBOX (the
  // implicit keep) with a log line: a message is never lost.
  static constexpr const char* tRejectedBySieve = "rejected by the recipient's Sieve filter";
  static constexpr const char* tDiscardedBySieve = "discarded by the recipient's Sieve filter";
  // Main settings: seconds added to the clock Sieve runs by (vacation periods), so that a
  // test can move it; 0 normally.
  static constexpr const char* keySieveClockOffset = "SieveClockOffset";
  static constexpr std::int32_t kSieveClockOffsetMax = 3650 * 86400;  // ten years either way
  static constexpr VSettingRule sieveSettingRules[] = {
      VSettingRule::Number(keySieveClockOffset, -kSieveClockOffsetMax, kSieveClockOffsetMax)};
  static void getSieveSettings(VSettings& settings);
  static bool setSieveSettings(const VSettings& settings);
  // The time a script runs at: the system's, or `clock`'s when set (tests), plus the offset.
  using SieveClock = std::int64_t (*)();
  static void SetSieveClock(SieveClock clock);
  static std::int64_t SieveNow();
  // "name@domain" of the account: what its vacation replies come from and what a redirected
  // copy is marked with.
  static std::string AccountAddress(const VAccount& account);

 private:
  // ---- Delivery (VLocal_Deliver.cpp) -------------------------------------------------------
  void deliverer();
  void deliverMessages(VHost* host);
  void deliverMessagesToAll(VHost* host, std::optional<std::string> domainName);
  // The first batch of the host that is due, or nullptr. Deliverer thread, holding the host.
  messageBatch* firstDueBatch(VHost* host);
  // The host's batches that are due, from the first, at most kStoreBatchMessages. They stay
  // the host's; the thread holding the host is the only one that takes them out.
  std::vector<messageBatch*> dueBatches(VHost* host);
  // Stores the messages of `due` into the mailbox under one flush, reports those stored as
  // delivered and fails the one that could not be stored; the batches after it stay queued
  // for the next round.
  void storeDueBatches(VMailbox& mailbox, VHost* host, const std::vector<messageBatch*>& due);
  // Finishes a batch whose delivery failed: for good, or for a later try.
  void failBatch(messageBatch* batch, VHost* host, std::string_view text);
  // Whether a failure with `text` is tried again later rather than reported.
  bool willRetry(const messageBatch& batch, std::string_view text) const;
  // Stores a distribution's batch in every account of `accounts` that does not have it yet;
  // the first error, with whether it is for good.
  struct VDistributionError {
    std::string text;
    bool retry = false;
  };
  std::optional<VDistributionError> distribute(VDomain& domain,
                                               const std::vector<VAccountListEntry>& accounts,
                                               messageBatch& batch);
  // failBatch for every due batch of the host.
  void failHostBatches(VHost* host, std::string_view text);
  // Whether the batch's message carries the spam mark (its queue file cannot be read: no).
  bool isMarkedAsJunk(const messageBatch& batch) const;
  // Stores the marked messages of `due` into the account's Junk folder and reports them;
  // returns the others, for the inbox.
  std::vector<messageBatch*> deliverJunk(VAccount& account, VHost* host,
                                         const std::vector<messageBatch*>& due);
  std::string headersFor(const messageBatch& batch) const;
  // Stores the batch's message into the mailbox; the error text or none.
  VStatus storeBatch(VMailbox& mailbox, const messageBatch& batch, const std::string& headers);

  // ---- TLS reports (VLocal_TLSReports.cpp) -------------------------------------------------
  // When `accountName` is its domain's "TLSReportAddress", adds the TLS report each message of
  // `due` carries to the domain's summaries; a message without one, or with a broken one, is
  // logged. The messages are delivered as usual either way.
  void summariseTLSReports(const std::string& accountName, const std::vector<messageBatch*>& due);
  // The text of a batch's message, or none when it cannot be read or is larger than `max`.
  static std::optional<std::string> ReportMessageText(const messageBatch& batch, std::size_t max);

  // ---- DMARC reports (VLocal_DMARCReports.cpp) ---------------------------------------------
  // The same for the DMARC aggregate reports that reach the domain's "DMARCReportAddress".
  void summariseDMARCReports(const std::string& accountName, const std::vector<messageBatch*>& due);

  // ---- Sieve (VLocal_Sieve.cpp, VLocal_SieveActions.cpp) ----------------------------------
  // Runs the script on the batch's message and performs what it decided.
  void deliverBySieve(VAccount& account, VMailbox& inbox, VHost* host, messageBatch* batch,
                      const VSieveActiveScript& script, bool toJunk);
  // The actions of an outcome; the batch is done (or failed) when it returns.
  void performSieve(VAccount& account, VMailbox& inbox, VHost* host, messageBatch* batch,
                    VLocalMessageSource& source, const VSieveOutcome& outcome, bool toJunk);

  std::unique_ptr<VHostsQueue> theQueue_;
  // The accounts that already have a distribution whose batch waits for a retry, by the
  // message's file ID and the batch's first address line: a retry stores only what is
  // missing. The map is guarded by distributedMutex_; an entry's set is used only by the
  // thread holding the host of its batch.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::set<std::string>> distributed_;
  std::mutex distributedMutex_;
  std::atomic<bool> stopFlag_{false};
  const std::size_t delivererCount_;
  std::atomic<std::size_t> runningDeliverers_{0};
  bool closed_ = false;                        // main thread only
  std::vector<std::thread> delivererThreads_;  // started by start(), joined by close()
};

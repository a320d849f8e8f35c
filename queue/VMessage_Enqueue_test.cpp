/*
 * Tests reading queue files into messages and the enqueuer thread that feeds them. A file is read
 * into recipient batches grouped by module and host, or moved to BadFiles when its envelope cannot
 * be parsed. Later runs re-read only the waiting recipients, and the headers that matter are
 * parsed. When the thread starts, files left by a previous run come before submitted ones, and
 * files beyond the memory limit wait in arrival order. Most tests write a file, take batches from
 * the `local_` or `remote_` module and finish them with a status. They then wait for the dequeuer
 * to go idle before checking which files and reports remain.
 */
#include "queue/VMessage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VLock.h"
#include "queue/VQueueFlow.h"
#include "queue/VQueueTestSupport.h"
#include "tests/support/VThrowingLog.h"

namespace {

using Batch = VQueueTestModule::Batch;

// Each test uses a fresh fixture. `faultyLog_` lives here so that it outlives the threads that
// TearDown stops.
class VEnqueuerTest : public VQueueTest {
 protected:
  // Collects the address text of each batch member in batch order, so whole batches can be
  // compared with an expected vector.
  static std::vector<std::string> Texts(const Batch& batch) {
    std::vector<std::string> texts;
    for (const VAddress* address : batch.addresses) {
      texts.push_back(address->address());
    }
    return texts;
  }
  // A file for "old" left by the previous run, listed when the queue files start again.
  void leaveOldFileAndRestartQueueFiles() {
    // Writes file 900001 straight into the queue before restarting the queue files, so the
    // restart's listing finds it as a file of the previous run.
    VTestQueueFile spec;
    spec.recipients = {{"<old@main.example>"}};
    writeQueueFile(900001, spec);
    // Stopping, closing and starting creation again behaves like a server restart, and the queue
    // files are listed again.
    VTempFile::stopCreating();
    VTempFile::close();
    ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
  }
  // Reports every address of the batches done with `status`.
  static void Finish(const std::vector<Batch>& batches, VAddressStatus status) {
    for (const Batch& batch : batches) {
      for (VAddress* address : batch.addresses) {
        // No module and no report text are given. Once every address of a message is done, the
        // dequeuer can finish the message and, if nothing is left waiting, delete its file.
        batch.message->addressDone(address, nullptr, status, std::nullopt);
      }
    }
  }
  // Waits (bounded) for the enqueuer thread to hand `module` a batch.
  static std::vector<Batch> WaitForBatches(VQueueTestModule* module) {
    // Up to 1000 polls 5 ms apart, about 5 s in all. On timeout it returns empty, so the callers'
    // size checks fail instead of the test hanging.
    for (int i = 0; i < 1000; ++i) {
      std::vector<Batch> batches = module->takeBatches();
      if (!batches.empty()) {
        return batches;
      }
      DelayThreadInMilliseconds(5);
    }
    return {};
  }
  // The report queued besides the original files.
  std::vector<std::string> onlyReport(std::vector<std::uint32_t> originals) {
    // Expects exactly one file beyond `originals`. When there is none it returns an empty list, so
    // the `Has` checks fail instead of reading past the end.
    const std::vector<std::uint32_t> reports = queuedFiles(originals);
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? std::vector<std::string>{} : checkReport(reports.front());
  }

  // Submits a message for the local account `account`; its file ID.
  static std::uint32_t SubmitFor(std::string_view account) {
    // EXPECT rather than ASSERT, because the helper returns a value. A missing temp file yields ID
    // 0.
    std::unique_ptr<VTempFile> fresh = VTempFile::getFresh();
    EXPECT_NE(fresh, nullptr);
    if (fresh == nullptr) {
      return 0;
    }
    // A sender line, one recipient line for `account`, then an empty line that ends the envelope
    // and a one-line-subject message.
    fresh->writeString(*FormTextEnvelope('P', 3, "<s@x.example>", {}, kTestEpoch));
    fresh->writeString(*FormTextEnvelope('R', 0, "<" + std::string(account) + ">", {}, kTestEpoch));
    fresh->writeString("\r\nSubject: for " + std::string(account) + "\r\n\r\nbody\r\n");
    // The ID is read before `submit`, which takes ownership of the file.
    const std::uint32_t id = fresh->getFileID();
    EXPECT_TRUE(VTempFile::submit(std::move(fresh)));
    return id;
  }
  // Waits (bounded) until the queue holds `count` messages in all.
  static bool WaitForQueued(std::size_t count) {
    // `queuedMessageCount` also counts files still waiting beyond the memory limit. The restart
    // test sees it at 3 while `messageCount` is 0.
    for (int i = 0; i < 1000 && VMessage::queuedMessageCount() != count; ++i) {
      DelayThreadInMilliseconds(5);
    }
    return VMessage::queuedMessageCount() == count;
  }
  // Delivers the messages one batch at a time; the hosts in the order they came. Fails the
  // test when more than `memoryLimit` messages are ever in memory.
  std::vector<std::string> DeliverOneByOne(std::size_t messages, std::size_t memoryLimit) {
    std::vector<std::string> hosts;
    // Each submitted message has one local recipient, so one host is gathered per message until
    // `messages` hosts have come.
    while (hosts.size() < messages) {
      std::vector<Batch> batches = WaitForBatches(local_);
      if (batches.empty()) {
        ADD_FAILURE() << "no message came after " << hosts.size();
        break;
      }
      // Checked while the batches are still undelivered, so the count includes every message held
      // in memory at that moment.
      EXPECT_LE(VMessage::messageCount(), memoryLimit);
      for (const Batch& batch : batches) {
        hosts.push_back(batch.host);
      }
      Finish(batches, VAddressStatus::kDelivered);
    }
    // Waits for the dequeuer, so that callers checking `queuedFiles` see the finished files
    // already removed.
    EXPECT_TRUE(VMessage::waitForDequeuerIdle(5000));
    return hosts;
  }
  void TearDown() override {
    // The flow object is shared by all tests. Without this reset, a limit of 0, 1 or 2 set by one
    // test would stall or slow the next.
    VQueueFlow::Shared().setMemoryLimit(VQueueFlow::kDefaultMemoryLimit);
    VQueueTest::TearDown();
  }

  // A test arms it to make one step of a thread fail. A member, so it outlives the threads,
  // which TearDown stops.
  VThrowingLog faultyLog_;
};

// Recipient b is the only one on host-b and carries its own options. a and c share host-a and are
// expected in envelope order in one batch, and alice is local.
TEST_F(VEnqueuerTest, GroupsRecipientsByModuleAndHostInEnvelopeOrder) {
  VTestQueueFile spec;
  spec.recipients = {{"<a@host-a.example>"},
                     {"<b@host-b.example>", VAddressStatus::kWaiting, {true, false, false, true}},
                     {"<c@host-a.example>"},
                     {"<alice@main.example>"}};
  std::vector<std::uint64_t> offsets;
  writeQueueFile(900001, spec, &offsets);
  ASSERT_NE(enqueueFile(900001), nullptr);

  const std::vector<Batch> remote = remote_->takeBatches();
  ASSERT_EQ(remote.size(), 2u);
  // host-a's batch was formed first and host-b's later, so the module is expected to hand over the
  // newer one first.
  EXPECT_EQ(remote[0].host, "host-b.example") << "the newest batch is handed over first";
  EXPECT_EQ(Texts(remote[0]), std::vector<std::string>{"b@host-b.example"});
  EXPECT_EQ(remote[1].host, "host-a.example");
  EXPECT_EQ(Texts(remote[1]), (std::vector<std::string>{"a@host-a.example", "c@host-a.example"}));
  // `writeQueueFile` records each recipient line's offset. Index 2 is c's line, the second member
  // of host-a's batch.
  EXPECT_EQ(remote[1].addresses[1]->filePosition(), offsets[2]);
  EXPECT_EQ(remote[0].addresses[0]->options(), (addressOptions{true, false, false, true}));
  EXPECT_EQ(remote[0].addresses[0]->timeStamp(), kTestEpoch);

  const std::vector<Batch> local = local_->takeBatches();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].host, "alice");
  Finish(remote, VAddressStatus::kRelayed);
  Finish(local, VAddressStatus::kDelivered);
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  // With every recipient finished, the file is removed.
  EXPECT_FALSE(base_.exists(MessagePath(900001)));
}

// The rule line makes `<banned>` an error route. The recipients fail as an unknown account, an
// unroutable address without a dot, and a blacklisted address. `<null>` and `<trash@null>` are
// discarded, leaving alice as the only active address.
TEST_F(VEnqueuerTest, RefusedRecipientsAreReportedAtOnceWithTheirReasons) {
  ASSERT_FALSE(Router->setRulesText("<banned> = ERROR\r\n"));
  VTestQueueFile spec;
  spec.recipients = {{"<unknown1@main.example>"},
                     {"<x@nodot>"},
                     {"<banned>"},
                     {"<null>"},
                     {"<trash@null>"},
                     {"<alice>"}};
  writeQueueFile(900001, spec);
  std::shared_ptr<VMessage> message = enqueueFile(900001);
  ASSERT_NE(message, nullptr);
  // Head equal to tail means the active list holds exactly one address.
  EXPECT_EQ(message->activeAddresses().head(), message->activeAddresses().tail())
      << "only the deliverable recipient is still active";
  const std::vector<Batch> local = local_->takeBatches();
  ASSERT_EQ(local.size(), 1u);
  Finish(local, VAddressStatus::kDelivered);
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_FALSE(base_.exists(MessagePath(900001)));

  // No originals are passed: the message file was already deleted, so the only queued file should
  // be the report.
  const std::vector<std::string> report = onlyReport({});
  EXPECT_TRUE(Has(report, "text=unknown account"));
  EXPECT_TRUE(Has(report, "text=failed to route the address"));
  EXPECT_TRUE(Has(report, "text=address is blacklisted"));
  EXPECT_FALSE(Has(report, "text=message discarded without processing"))
      << "a discarded recipient counts as delivered";
  EXPECT_TRUE(Has(report, "recipient1.original-recipient=rfc822;banned"));
  EXPECT_FALSE(Has(report, "recipient4.action=failed"));
}

// Each case breaks one part of an otherwise good envelope: an unknown marker line, a bad status
// letter, a truncated recipient line, and two bytes of the time stamp replaced.
TEST_F(VEnqueuerTest, FilesWithBadEnvelopesGoToBadFiles) {
  struct Case {
    const char* name;
    std::string envelope;
  };
  const std::string good = *FormTextEnvelope('R', 0, "<alice>", {}, kTestEpoch);
  std::string badStatus = good;
  // Position 2 of a recipient line holds its status letter, as the "R W ..." layout of the
  // short-line case shows.
  badStatus[2] = 'Q';
  const Case cases[] = {
      {"strange marker", "O H\r\nX what is this\r\n" + good},
      {"bad status letter", "O H\r\n" + badStatus},
      {"short address line", "O H\r\nR W 05-03-1998\r\n"},
      {"broken time stamp", "O H\r\n" + good.substr(0, 4) + "xx" + good.substr(6)},
  };
  std::uint32_t id = 900001;
  for (const Case& c : cases) {
    base_.write(MessagePath(id), c.envelope + "\r\nSubject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(enqueueFile(id), nullptr) << c.name;
    EXPECT_FALSE(base_.exists(MessagePath(id))) << c.name;
    EXPECT_TRUE(base_.exists("BadFiles/" + std::to_string(id) + ".msg")) << c.name;
    ++id;
  }
  EXPECT_TRUE(local_->takeBatches().empty());
}

// Only alice and bob are waiting, so only they form batches. tom was already relayed, so the
// remote module gets nothing.
TEST_F(VEnqueuerTest, OnlyWaitingRecipientsOfAnEarlierRunAreDeliveredAgain) {
  VTestQueueFile spec;
  spec.recipients = {{"<alice>"},
                     {"<dora>", VAddressStatus::kDelivered},
                     {"<tom@relay.example>", VAddressStatus::kRelayed},
                     {"<eve>", VAddressStatus::kFailed},
                     {"<bob>"}};
  writeQueueFile(900001, spec);
  ASSERT_NE(enqueueFile(900001), nullptr);
  std::vector<Batch> local = local_->takeBatches();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_TRUE(remote_->takeBatches().empty());
  // bob is given back (a shutdown), alice delivered.
  ASSERT_EQ(local[0].host, "bob");
  // bob is given back with a text, as on shutdown, while alice is delivered. bob's line stays
  // waiting, so the file must stay.
  local[0].message->addressDone(local[0].addresses[0], local_, kGivenBack, "releasing");
  local[1].message->addressDone(local[1].addresses[0], local_, VAddressStatus::kDelivered, {});
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  ASSERT_TRUE(base_.exists(MessagePath(900001)));
  // One letter per recipient in file order. alice's line is now rewritten as delivered and bob's
  // is still waiting.
  EXPECT_EQ(recipientStatuses(900001), "DDTEW");

  // The next start reads the file again: only bob is still to be delivered.
  ASSERT_NE(enqueueFile(900001), nullptr);
  local = local_->takeBatches();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(Texts(local[0]), std::vector<std::string>{"bob"});
  Finish(local, VAddressStatus::kDelivered);
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_FALSE(base_.exists(MessagePath(900001)));
}

// With no waiting recipient, enqueuing returns null and deletes the file. Its lines were reported
// in an earlier run, so no report is queued now.
TEST_F(VEnqueuerTest, FileWithNoWaitingRecipientIsDeletedAtOnce) {
  VTestQueueFile spec;
  spec.recipients = {{"<dora>", VAddressStatus::kDelivered}, {"<eve>", VAddressStatus::kFailed}};
  writeQueueFile(900001, spec);
  EXPECT_EQ(enqueueFile(900001), nullptr);
  EXPECT_FALSE(base_.exists(MessagePath(900001)));
  EXPECT_TRUE(queuedFiles().empty()) << "no report for lines handled earlier";
}

TEST_F(VEnqueuerTest, TwentyReceivedHeadersMakeEveryRoutableRecipientFail) {
  // 19 Received headers still deliver, while 20 make alice fail as a loop. The file IDs are 900019
  // and 900020.
  for (const int hops : {19, 20}) {
    const std::uint32_t id = 900000 + static_cast<std::uint32_t>(hops);
    VTestQueueFile spec;
    spec.recipients = {{"<alice>"}, {"<unknown5>"}};
    // The default headers are cleared, so only the Received lines are counted.
    spec.headers.clear();
    for (int i = 0; i < hops; ++i) {
      spec.headers += "Received: from hop" + std::to_string(i) + "\r\n";
    }
    writeQueueFile(id, spec);
    ASSERT_NE(enqueueFile(id), nullptr) << hops;
    const std::vector<Batch> local = local_->takeBatches();
    if (hops == 19) {
      ASSERT_EQ(local.size(), 1u);
      Finish(local, VAddressStatus::kDelivered);
    } else {
      EXPECT_TRUE(local.empty()) << "a looping message reaches no module";
    }
    ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
    EXPECT_FALSE(base_.exists(MessagePath(id)));
  }
  const std::vector<std::uint32_t> reports = queuedFiles();
  ASSERT_EQ(reports.size(), 2u);
  // The later report belongs to the 20-hop file. It carries both the loop failure and unknown5's
  // own refusal.
  const std::vector<std::string> loop = checkReport(reports.back());
  EXPECT_TRUE(Has(loop, "text=too many hops"));
  EXPECT_TRUE(Has(loop, "text=unknown account")) << "a refused recipient keeps its own report";
  EXPECT_FALSE(Has(checkReport(reports.front()), "text=too many hops"));
}

// The last Subject wins and is trimmed, and trailing blanks leave the Message-Id. The header block
// ends at the first line that is not a header field, so the Subject after it is ignored.
TEST_F(VEnqueuerTest, ReadsTheHeadersThatMatterUpToTheirEnd) {
  VTestQueueFile spec;
  spec.options = "O FT\r\n";
  spec.envelopeID = "env-42";
  spec.recipients = {{"<alice>"}};
  spec.headers =
      "Subject: first\r\n"
      "From: Joe <joe@a.example>, ann@b.example\r\n"
      "Sender: sec@c.example\r\n"
      "Reply-To: <reply@d.example>\r\n"
      "Errors-To: errors@e.example\r\n"
      "Return-Receipt-To: <rr@f.example>\r\n"
      "Message-Id: <id@g.example>   \r\n"
      "Subject:   second  \r\n"
      "X-Special-Delivery: TEST run\r\n"
      "this line ends the headers\r\n"
      "Subject: not a header any more\r\n";
  writeQueueFile(900001, spec);
  std::shared_ptr<VMessage> message = enqueueFile(900001);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->subject(), "second");
  EXPECT_EQ(message->messageID(), "<id@g.example>");
  EXPECT_EQ(message->envelopeID(), "env-42");
  EXPECT_TRUE(message->isTrusted());
  EXPECT_TRUE(message->onFaultReturnEntireMessage());
  EXPECT_TRUE(message->receiptOnDelivered());
  EXPECT_TRUE(message->testDelivery());
  const std::string text = base_.read(MessagePath(900001));
  // The header end is the start of the first non-header line, and the message start is the first
  // header line after the envelope.
  EXPECT_EQ(message->headersEndOffset(), text.find("this line ends"));
  EXPECT_EQ(message->messageOffset(), text.find("Subject: first"));
  std::vector<std::string> recorded;
  for (const inactiveAddress& record : message->inactiveAddresses()) {
    recorded.push_back(std::to_string(static_cast<int>(record.addressType)) + " " + record.name);
  }
  // The addresses read from the headers are listed newest first, each with its address type. The
  // envelope's return path comes last.
  const std::vector<std::string> expected = {
      "4 rr@f.example",  "1 errors@e.example", "5 reply@d.example",        "3 sec@c.example",
      "2 ann@b.example", "2 joe@a.example",    "0 <sender@remote.example>"};
  EXPECT_EQ(recorded, expected);
  Finish(local_->takeBatches(), VAddressStatus::kDelivered);
}

// Test delivery needs the trusted option T together with a header named exactly X-Special-Delivery
// whose value is test. Untrusted senders, other values and longer names leave it off.
TEST_F(VEnqueuerTest, OnlyATrustedMessageMayAskForTestDelivery) {
  struct Case {
    const char* options;
    const char* header;
    bool test;
  };
  const Case cases[] = {
      {"O HT\r\n", "X-Special-Delivery: test", true},
      {"O H\r\n", "X-Special-Delivery: test", false},
      {"O T\r\n", "X-Special-Delivery: real", false},
      {"O T\r\n", "X-Special-Delivery-Note: test", false},
  };
  std::uint32_t id = 900001;
  for (const Case& c : cases) {
    VTestQueueFile spec;
    spec.options = c.options;
    spec.recipients = {{"<alice>"}};
    spec.headers = std::string(c.header) + "\r\n";
    writeQueueFile(id, spec);
    std::shared_ptr<VMessage> message = enqueueFile(id);
    ASSERT_NE(message, nullptr) << c.options << c.header;
    EXPECT_EQ(message->testDelivery(), c.test) << c.options << c.header;
    Finish(local_->takeBatches(), VAddressStatus::kDelivered);
    ++id;
  }
}

TEST_F(VEnqueuerTest, ThreadTakesOldFilesThenSubmittedOnesAndStopsCleanly) {
  // The file of the previous run exists before the thread starts, so it must come first.
  leaveOldFileAndRestartQueueFiles();
  VMessage::initializeEnqueuer();
  VMessage::startEnqueuer();
  std::vector<Batch> batches = WaitForBatches(local_);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].host, "old");
  Finish(batches, VAddressStatus::kDelivered);

  std::unique_ptr<VTempFile> fresh = VTempFile::getFresh();
  ASSERT_NE(fresh, nullptr);
  fresh->writeString(*FormTextEnvelope('P', 3, "<s@x.example>", {}, kTestEpoch));
  fresh->writeString(*FormTextEnvelope('R', 0, "<new>", {}, kTestEpoch));
  fresh->writeString("\r\nSubject: submitted\r\n\r\nbody\r\n");
  ASSERT_TRUE(VTempFile::submit(std::move(fresh)));
  batches = WaitForBatches(local_);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].host, "new");
  Finish(batches, VAddressStatus::kDelivered);

  // After the stop, waiting for the dequeuer settles the finished files before the queue is
  // checked.
  VMessage::stopEnqueuer();
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_TRUE(queuedFiles().empty());
  // After the stop a submitted file stays queued for the next start.
  fresh = VTempFile::getFresh();
  ASSERT_NE(fresh, nullptr);
  // The submitted file has only a recipient line, followed by an empty envelope end and an empty
  // body.
  fresh->writeString(*FormTextEnvelope('R', 0, "<late>", {}, kTestEpoch) + "\r\n\r\n");
  const std::uint32_t late = fresh->getFileID();
  ASSERT_TRUE(VTempFile::submit(std::move(fresh)));
  // The file stays on disk under its ID, and no batch is made from it.
  EXPECT_EQ(queuedFiles(), std::vector<std::uint32_t>{late});
  EXPECT_TRUE(local_->takeBatches().empty());
}

// The listeners open before the enqueuer thread starts: a message accepted in between waits
// for the thread, behind the previous run's files, instead of waiting for the next start.
TEST_F(VEnqueuerTest, AFileSubmittedBeforeTheThreadStartsIsTakenWhenItDoes) {
  leaveOldFileAndRestartQueueFiles();
  VMessage::initializeEnqueuer();
  const std::uint32_t early = SubmitFor("early");
  // Submitted before the thread starts, the file is counted as waiting rather than lost.
  EXPECT_EQ(VMessage::waitingFileCount(), 1u);
  VMessage::startEnqueuer();
  std::vector<std::string> hosts;
  while (hosts.size() < 2) {
    const std::vector<Batch> batches = WaitForBatches(local_);
    ASSERT_FALSE(batches.empty()) << "only " << hosts.size() << " came";
    for (const Batch& batch : batches) {
      hosts.push_back(batch.host);
    }
    Finish(batches, VAddressStatus::kDelivered);
  }
  // The old file is taken before the early submission, whatever the timing of the submission.
  EXPECT_EQ(hosts, (std::vector<std::string>{"old", "early"}));
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_TRUE(queuedFiles().empty()) << early;
}

TEST_F(VEnqueuerTest, BeyondTheMemoryLimitFilesWaitAndComeInInArrivalOrder) {
  // Only two messages may be in memory. The other four wait as files and must come in the order
  // they were submitted.
  VQueueFlow::Shared().setMemoryLimit(2);
  VMessage::initializeEnqueuer();
  VMessage::startEnqueuer();
  const std::vector<std::string> accounts = {"m1", "m2", "m3", "m4", "m5", "m6"};
  for (const std::string& account : accounts) {
    SubmitFor(account);
  }
  // All six are counted as queued, whether read in or waiting.
  ASSERT_TRUE(WaitForQueued(accounts.size()));
  EXPECT_EQ(DeliverOneByOne(accounts.size(), 2), accounts);
  EXPECT_EQ(VMessage::queuedMessageCount(), 0u);
  EXPECT_TRUE(queuedFiles().empty());
}

// Files waiting beyond the limit are queued mail: a restart finds every one of them.
TEST_F(VEnqueuerTest, FilesWaitingBeyondTheLimitSurviveARestart) {
  VQueueFlow::Shared().setMemoryLimit(0);  // nothing is read in: everything waits
  VMessage::initializeEnqueuer();
  VMessage::startEnqueuer();
  std::vector<std::uint32_t> ids;
  for (const char* account : {"r1", "r2", "r3"}) {
    ids.push_back(SubmitFor(account));
  }
  EXPECT_EQ(VMessage::queuedMessageCount(), 3u);
  EXPECT_EQ(VMessage::messageCount(), 0u);
  VMessage::stopEnqueuer();
  // `queuedFiles` is compared with a sorted list, so it is expected to list IDs in ascending
  // order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(queuedFiles(), ids);

  // Restarting the queue files with a limit of 1 reads the waiting files one at a time.
  VTempFile::stopCreating();
  VTempFile::close();
  ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
  VQueueFlow::Shared().setMemoryLimit(1);
  VMessage::initializeEnqueuer();
  VMessage::startEnqueuer();
  // Read in oldest first, whatever order the directory lists them in.
  EXPECT_EQ(DeliverOneByOne(ids.size(), 1), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_TRUE(queuedFiles().empty());
}

// Every file is a step of its own: an exception in one (here the line that ends the files of
// the previous run) is logged, and the thread goes on with the next file.
TEST_F(VEnqueuerTest, ThreadGoesOnAfterAnException) {
  // The armed log throws when the line that ends the previous run's files is logged. The thread
  // must log the exception and still take the next submitted file.
  faultyLog_.arm("old queue enqueued");
  SystemLog = &faultyLog_;
  VMessage::initializeEnqueuer();
  VMessage::startEnqueuer();
  std::unique_ptr<VTempFile> fresh = VTempFile::getFresh();
  ASSERT_NE(fresh, nullptr);
  fresh->writeString(*FormTextEnvelope('P', 3, "<s@x.example>", {}, kTestEpoch));
  fresh->writeString(*FormTextEnvelope('R', 0, "<next>", {}, kTestEpoch));
  fresh->writeString("\r\nSubject: after the fault\r\n\r\nbody\r\n");
  ASSERT_TRUE(VTempFile::submit(std::move(fresh)));
  const std::vector<Batch> batches = WaitForBatches(local_);
  VMessage::stopEnqueuer();
  // Reset after the stop, so no thread is left logging through `faultyLog_`.
  SystemLog = nullptr;
  // Zero armed triggers means the fault fired, and exactly one exception was logged.
  EXPECT_EQ(faultyLog_.armed(), 0u);
  EXPECT_EQ(faultyLog_.count("exception raised: %s"), 1u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].host, "next");
  Finish(batches, VAddressStatus::kDelivered);
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_TRUE(queuedFiles().empty());
}

}  // namespace

/*
 * Tests of how the dequeuer turns delivery results into rewritten queue files and delivery
 * reports. Each test writes a queue file and enqueues it. It then takes the batches the LOCAL
 * module was handed and reports a status for each address through addressDone, as a delivery
 * thread would. After waitForDequeuerIdle it checks the recipient status letters left in the file
 * and the report files that appeared in the queue. The fixture shares the queue directory, the
 * LOCAL module, the settable clock theTestNow and the dequeuer settings, so most tests start from
 * fresh IDs counting up from 900001.
 */
#include "queue/VMessage.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VMailHostName.h"
#include "queue/VQueueTestSupport.h"

namespace {

using Batch = VQueueTestModule::Batch;
// The four flags are, in order, success, failure, delay and relay, as the constants below show;
// kNever sets none of them, so no report is owed for any outcome.
constexpr addressOptions kNever{false, false, false, false};
constexpr addressOptions kDefault{false, true, true, false};  // failure and delay
constexpr addressOptions kSuccess{true, false, false, false};
constexpr addressOptions kFailure{false, true, false, false};
constexpr addressOptions kDelay{false, false, true, false};
constexpr addressOptions kRelay{false, false, false, true};

// The LOCAL module plays the deliverer: the test reports each address with the status it
// chooses, as a delivery thread would.
class VDequeuerTest : public VQueueTest {
 protected:
  // The EXPECT only records a failure and still returns nullptr, so callers that dereference the
  // result assert on it first.
  std::shared_ptr<VMessage> queueMessage(std::uint32_t id, const VTestQueueFile& spec) {
    writeQueueFile(id, spec);
    std::shared_ptr<VMessage> message = enqueueFile(id);
    EXPECT_NE(message, nullptr);
    return message;
  }
  // The address of account `host` handed to the LOCAL module.
  VAddress* addressFor(const std::vector<Batch>& batches, std::string_view host) {
    // Takes the first address of the first batch whose host equals the account, so a routed
    // address is found under its target account, e.g. "bob" for "<x^0y>".
    for (const Batch& batch : batches) {
      if (batch.host == host) {
        return batch.addresses.front();
      }
    }
    // A non-fatal failure; callers then pass nullptr on to addressDone.
    ADD_FAILURE() << "no batch for " << host;
    return nullptr;
  }
  void report(const std::shared_ptr<VMessage>& message, VAddress* address, VAddressStatus status,
              std::optional<std::string_view> text = std::nullopt) {
    // Every result is reported as coming from the LOCAL module, which is why report texts read
    // "LOCAL module reports: ...".
    message->addressDone(address, local_, status, text);
  }
  // An ASSERT in a static void helper only returns from the helper, so the calling test keeps
  // running after a failed setting.
  static void SetWaitTime(int seconds) {
    VSettings settings;
    settings.addInt(seconds, "DequeuerWaitTime");
    ASSERT_TRUE(VMessage::setDequeuerSettings(settings));
  }
  static std::string MessageID(std::uint32_t id) {
    std::string digits = std::to_string(id);
    return "<auto-" + std::string(12 - digits.size(), '0') + digits + "@main.example>";
  }
};

TEST_F(VDequeuerTest, EnvelopeLinesAreRewrittenInPlace) {
  VTestQueueFile spec;
  spec.recipients = {{"<alice>", VAddressStatus::kWaiting, kNever},
                     {"<bob>", VAddressStatus::kWaiting, kNever},
                     {"<carol>", VAddressStatus::kWaiting, kNever},
                     {"<dave>", VAddressStatus::kWaiting, kNever}};
  std::vector<std::uint64_t> offsets;
  // offsets receives the byte position of each recipient's envelope line in file order, and the
  // expected bytes below are patched at those positions.
  writeQueueFile(900001, spec, &offsets);
  // The file is read before enqueueing so the comparison shows only what the dequeuer changed.
  const std::string before = base_.read(MessagePath(900001));
  std::shared_ptr<VMessage> message = enqueueFile(900001);
  ASSERT_NE(message, nullptr);
  const std::vector<Batch> batches = local_->takeBatches();
  // Results reported from here on are stamped one hour after the epoch, which makes the new time
  // stamps differ from the written ones.
  theTestNow = kTestEpoch + 3600;
  report(message, addressFor(batches, "alice"), VAddressStatus::kDelivered);
  report(message, addressFor(batches, "bob"), VAddressStatus::kFailed, "no such mailbox");
  report(message, addressFor(batches, "carol"), VAddressStatus::kRelayed);
  report(message, addressFor(batches, "dave"), kGivenBack, "releasing");
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));

  const std::string after = base_.read(MessagePath(900001));
  // Equal size shows the lines were overwritten in place; the file still exists only because dave
  // was given back and is not done.
  ASSERT_EQ(after.size(), before.size()) << "an address given back keeps the file";
  // The letters follow the reports in order: delivered D, failed E, relayed T, given back W.
  EXPECT_EQ(recipientStatuses(900001), "DETW");
  std::string expected = before;
  // One entry per recipient in file order; a given-back address returns to waiting and keeps the
  // epoch stamp it was written with.
  const std::pair<VAddressStatus, std::uint32_t> updates[] = {
      {VAddressStatus::kDelivered, kTestEpoch + 3600},
      {VAddressStatus::kFailed, kTestEpoch + 3600},
      {VAddressStatus::kRelayed, kTestEpoch + 3600},
      {VAddressStatus::kWaiting, kTestEpoch}};  // given back: its own time stamp
  // For each recipient, the expected envelope prefix is formed and laid over the same bytes of the
  // original, so any other changed byte fails the comparison.
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::array<char, kTextAddressHeaderLength> prefix{};
    ASSERT_EQ(FormUpdatedEnvelope(prefix, static_cast<int>(updates[i].first), updates[i].second),
              kUpdatedEnvelopeLength);
    expected.replace(offsets[i], kUpdatedEnvelopeLength, prefix.data(), kUpdatedEnvelopeLength);
  }
  EXPECT_EQ(after, expected) << "only the status and time stamp bytes change";
  // queuedFiles lists queue files other than the given IDs; with all four at NOTIFY=NEVER none may
  // appear.
  EXPECT_TRUE(queuedFiles({900001}).empty()) << "NOTIFY=NEVER asks for no report";
}

// One row per combination of NOTIFY flags and reported status, with the report fields expected
// when a report is due.
struct NotifyCase {
  const char* name;
  addressOptions flags;
  VAddressStatus status;
  const char* subject;  // nullptr: no report
  const char* action;
  const char* code;
  const char* line;
};

// Only three rows expect a report: failure with the failure flag, delivery with the success flag,
// relaying with the relay flag. Delivery under kFailure, failure under kSuccess, relaying under
// kDefault and a give-back under kDelay expect none.
TEST_F(VDequeuerTest, NotifyFlagsChooseTheReports) {
  const NotifyCase cases[] = {
      {"never, failed", kNever, VAddressStatus::kFailed, nullptr, "", "", ""},
      {"default, failed", kDefault, VAddressStatus::kFailed, "Undeliverable mail", "failed",
       "5.0.0", "Failed to deliver to '<alice>'"},
      {"default, delivered", kDefault, VAddressStatus::kDelivered, nullptr, "", "", ""},
      {"failure, delivered", kFailure, VAddressStatus::kDelivered, nullptr, "", "", ""},
      {"success, delivered", kSuccess, VAddressStatus::kDelivered, "Delivery report", "delivered",
       "2.0.0", "Message delivered to '<alice>'"},
      {"success, failed", kSuccess, VAddressStatus::kFailed, nullptr, "", "", ""},
      {"relay, relayed", kRelay, VAddressStatus::kRelayed, "Delivery report", "relayed", "2.1.0",
       "Message sent to '<alice>'"},
      {"default, relayed", kDefault, VAddressStatus::kRelayed, nullptr, "", "", ""},
      {"delay, given back", kDelay, kGivenBack, nullptr, "", "", ""},
  };
  std::uint32_t id = 900001;
  std::vector<std::uint32_t> originals;
  for (const NotifyCase& c : cases) {
    VTestQueueFile spec;
    spec.recipients = {{"<alice>", VAddressStatus::kWaiting, c.flags}};
    std::shared_ptr<VMessage> message = queueMessage(id, spec);
    ASSERT_NE(message, nullptr) << c.name;
    // In the expected report text ^0 becomes the account "alice" while ^1 stays literal.
    report(message, addressFor(local_->takeBatches(), "alice"), c.status, "said ^0 and ^1");
    ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000)) << c.name;
    // The message file is gone once its only address is done; it survives only when that address
    // was given back.
    EXPECT_EQ(base_.exists(MessagePath(id)), c.status == kGivenBack) << c.name;
    // originals collects every message and report ID made so far, so queuedFiles returns only the
    // report of the current case.
    originals.push_back(id++);
    const std::vector<std::uint32_t> reports = queuedFiles(originals);
    if (c.subject == nullptr) {
      EXPECT_TRUE(reports.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(reports.size(), 1u) << c.name;
    // The report's ID is also excluded from the next case's count.
    originals.push_back(reports.front());
    const std::vector<std::string> lines = checkReport(reports.front());
    EXPECT_TRUE(Has(lines, std::string("header.subject=") + c.subject)) << c.name;
    EXPECT_TRUE(Has(lines, "header.to=sender@remote.example")) << c.name;
    EXPECT_TRUE(Has(lines, "report-type=delivery-status")) << c.name;
    EXPECT_TRUE(Has(lines, std::string("text=") + c.line)) << c.name;
    EXPECT_TRUE(Has(lines, "text=LOCAL module reports: said alice and ^1")) << c.name;
    EXPECT_TRUE(Has(lines, "recipient1.original-recipient=rfc822;alice")) << c.name;
    EXPECT_TRUE(Has(lines, "recipient1.final-recipient=rfc822;alice")) << c.name;
    EXPECT_TRUE(Has(lines, std::string("recipient1.action=") + c.action)) << c.name;
    EXPECT_TRUE(Has(lines, std::string("recipient1.status=") + c.code)) << c.name;
    EXPECT_TRUE(Has(lines, "message.reporting-mta=dns; main.example")) << c.name;
  }
}

// The report names the MTA by MailHostName and comes from the main domain's MAIL-DAEMON.
TEST_F(VDequeuerTest, ReportingMTAIsMailHostName) {
  ASSERT_TRUE(SetMailHostName("mx.main.example"));
  VTestQueueFile spec;
  spec.recipients = {{"<alice>"}};
  std::shared_ptr<VMessage> message = queueMessage(900001, spec);
  report(message, addressFor(local_->takeBatches(), "alice"), VAddressStatus::kFailed, "gone");
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  const std::vector<std::uint32_t> reports = queuedFiles({900001});
  // The host name is reset before any fatal assertion, so a failure below cannot leave it set for
  // later tests.
  ASSERT_TRUE(SetMailHostName(""));
  ASSERT_EQ(reports.size(), 1u);
  const std::vector<std::string> lines = checkReport(reports.front());
  EXPECT_TRUE(Has(lines, "message.reporting-mta=dns; mx.main.example"));
  EXPECT_TRUE(Has(lines, "header.from=MAIL-DAEMON@main.example"));
}

TEST_F(VDequeuerTest, FailuresWithinTheWaitTimeShareOneReport) {
  VTestQueueFile spec;
  spec.recipients = {{"<a1>"}, {"<a2>"}, {"<a3>"}};
  std::shared_ptr<VMessage> message = queueMessage(900001, spec);
  const std::vector<Batch> batches = local_->takeBatches();
  report(message, addressFor(batches, "a1"), VAddressStatus::kFailed, "full");
  // The second failure comes 5 seconds after the first, within the wait time, so both results join
  // the same pending report.
  theTestNow = kTestEpoch + 5;
  report(message, addressFor(batches, "a2"), VAddressStatus::kFailed, "gone");
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  // No report is made while a3 is still active, even though two results wait.
  EXPECT_TRUE(queuedFiles({900001}).empty()) << "the results wait for the third recipient";
  report(message, addressFor(batches, "a3"), VAddressStatus::kDelivered);
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  const std::vector<std::uint32_t> reports = queuedFiles({900001});
  ASSERT_EQ(reports.size(), 1u);
  const std::vector<std::string> lines = checkReport(reports.front());
  EXPECT_TRUE(Has(lines, "recipient1.original-recipient=rfc822;a1"));
  EXPECT_TRUE(Has(lines, "recipient2.original-recipient=rfc822;a2"));
  // a3 was delivered with default flags, so it owes no receipt and is not listed in the failure
  // report.
  EXPECT_FALSE(Has(lines, "recipient3.action=delivered"));
}

TEST_F(VDequeuerTest, StoredCopiesAreRecordedWhileTheirResultWaits) {
  // A crash while a result waits for the rest of its message must not deliver the copy
  // again; only a result that still owes a report keeps its line waiting.
  struct Case {
    const char* name;
    addressOptions flags;
    VAddressStatus status;
    // D or T means the result was written to the file at once; W means the line stays waiting
    // because the result still owes a report or was given back.
    const char* statuses;  // of the file while the second recipient is still active
  };
  const Case cases[] = {
      {"delivered", kDefault, VAddressStatus::kDelivered, "DW"},
      {"relayed", kDefault, VAddressStatus::kRelayed, "TW"},
      {"delivered, receipt asked", kSuccess, VAddressStatus::kDelivered, "WW"},
      {"relayed, receipt asked", kRelay, VAddressStatus::kRelayed, "WW"},
      {"failed", kDefault, VAddressStatus::kFailed, "WW"},
      {"given back", kDefault, kGivenBack, "WW"},
  };
  std::uint32_t id = 900001;
  for (const Case& c : cases) {
    VTestQueueFile spec;
    spec.recipients = {{"<first>", VAddressStatus::kWaiting, c.flags}, {"<second>"}};
    std::shared_ptr<VMessage> message = queueMessage(id, spec);
    const std::vector<Batch> batches = local_->takeBatches();
    report(message, addressFor(batches, "first"), c.status, "a text");
    ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000)) << c.name;
    EXPECT_EQ(recipientStatuses(id), c.statuses) << c.name;
    // Giving back the second address ends the active deliveries, and the file must show it waiting
    // again.
    report(message, addressFor(batches, "second"), kGivenBack, "releasing");
    ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000)) << c.name;
    EXPECT_EQ(recipientStatuses(id)[1], 'W') << c.name;
    ++id;
  }
}

TEST_F(VDequeuerTest, ResultsArePendingOnlyUntilTheirDeadline) {
  VTestQueueFile spec;
  spec.recipients = {{"<a1>"}, {"<a2>"}, {"<a3>"}};
  std::shared_ptr<VMessage> message = queueMessage(900001, spec);
  const std::vector<Batch> batches = local_->takeBatches();
  // A wait time of 0 puts each result's deadline in the past, so every failure is reported on its
  // own at once.
  SetWaitTime(0);
  report(message, addressFor(batches, "a1"), VAddressStatus::kFailed, "full");
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_EQ(queuedFiles({900001}).size(), 1u) << "processed while others are still active";
  // a1 is recorded as failed in the file while a2 and a3 are still active.
  EXPECT_EQ(recipientStatuses(900001), "EWW");
  report(message, addressFor(batches, "a2"), VAddressStatus::kFailed, "gone");
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_EQ(queuedFiles({900001}).size(), 2u) << "a later result starts a new report";
  report(message, addressFor(batches, "a3"), VAddressStatus::kFailed, "away");
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_EQ(queuedFiles({900001}).size(), 3u);
  // After the third report no address is left to deliver, so the message file is removed.
  EXPECT_FALSE(base_.exists(MessagePath(900001)));
}

TEST_F(VDequeuerTest, ReturnReceiptToAsksForAReceiptOfEveryDelivery) {
  VTestQueueFile spec;
  // alice asks for no report at all and bob has default flags, so only the header makes the
  // deliveries reportable.
  spec.recipients = {{"<alice>", VAddressStatus::kWaiting, kNever}, {"<bob>"}};
  spec.headers += "Return-Receipt-To: <someone@else.example>\r\n";
  std::shared_ptr<VMessage> message = queueMessage(900001, spec);
  const std::vector<Batch> batches = local_->takeBatches();
  report(message, addressFor(batches, "alice"), VAddressStatus::kDelivered);
  report(message, addressFor(batches, "bob"), VAddressStatus::kDelivered);
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  // Both deliveries end up in a single receipt rather than one per address.
  const std::vector<std::uint32_t> reports = queuedFiles();
  ASSERT_EQ(reports.size(), 1u);
  const std::vector<std::string> lines = checkReport(reports.front());
  EXPECT_TRUE(Has(lines, "header.to=sender@remote.example")) << "receipts go to the return path";
  EXPECT_TRUE(Has(lines, "recipient1.action=delivered"));
  EXPECT_TRUE(Has(lines, "recipient2.action=delivered"));
}

TEST_F(VDequeuerTest, EmptyReturnPathGetsNoReport) {
  VTestQueueFile spec;
  spec.returnPath = "<>";
  // Every notify flag is set, yet no report may be made because there is no return path to send it
  // to.
  spec.recipients = {{"<alice>", VAddressStatus::kWaiting, {true, true, true, true}}};
  std::shared_ptr<VMessage> message = queueMessage(900001, spec);
  report(message, addressFor(local_->takeBatches(), "alice"), VAddressStatus::kFailed);
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  EXPECT_FALSE(base_.exists(MessagePath(900001)));
  EXPECT_TRUE(queuedFiles().empty());
}

TEST_F(VDequeuerTest, ReturnedPartIsTheHeaderWhateverRetAsks) {
  // The return path may be forged: a report never carries the body back, even with RET=FULL.
  const char* const cases[] = {"O H\r\n", "O F\r\n"};
  std::uint32_t id = 900001;
  for (const char* options : cases) {
    VTestQueueFile spec;
    spec.options = options;
    // A distinct envelope ID per case shows the report carries the ID of its own message.
    spec.envelopeID = "envelope-" + std::to_string(id);
    spec.recipients = {{"<alice>"}};
    std::shared_ptr<VMessage> message = queueMessage(id, spec);
    report(message, addressFor(local_->takeBatches(), "alice"), VAddressStatus::kFailed);
    ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
    const std::vector<std::uint32_t> reports = queuedFiles();
    ASSERT_EQ(reports.size(), 1u) << options;
    const std::vector<std::string> lines = checkReport(reports.front());
    EXPECT_TRUE(Has(lines, "part=text/rfc822-headers")) << options;
    EXPECT_FALSE(Has(lines, "part=message/rfc822")) << options;
    EXPECT_TRUE(Has(lines, "returned.subject=hello")) << options;
    EXPECT_TRUE(Has(lines, "returned.message-id=<m1@x>")) << options;
    EXPECT_FALSE(Has(lines, "returned.body=the body")) << options;
    // Checks the raw report file too, so the body is absent even outside the parsed parts.
    EXPECT_FALSE(base_.read(MessagePath(reports.front())).find("the body") != std::string::npos)
        << options;
    EXPECT_TRUE(Has(lines, "message.original-envelope-id=envelope-" + std::to_string(id)))
        << options;
    // Removes the report so the next case's unfiltered queuedFiles sees only its own.
    std::filesystem::remove(base_.file(MessagePath(reports.front())));
    ++id;
  }
}

TEST_F(VDequeuerTest, NoReportWhenOurChecksFoundTheSenderForged) {
  // Our field sits right under our "Received:" line; the first one decides, and only ours.
  struct Case {
    const char* name;
    const char* fields;
    bool reported;
  };
  // Only the first Authentication-Results field, and only one with our server name (matched
  // case-insensitively), can suppress the report. spf fail or softfail, dmarc fail, or an "X-Spam:
  // Yes" mark suppress it; a "fail" inside a comment does not.
  const Case cases[] = {
      {"spf fail", "Authentication-Results: main.example;\r\n\tspf=fail (no) smtp.mailfrom=s@r",
       false},
      {"spf softfail", "Authentication-Results: MAIN.example; spf=softfail smtp.mailfrom=s@r",
       false},
      {"dmarc fail",
       "Authentication-Results: main.example;\r\n\tspf=pass smtp.mailfrom=s@r;\r\n\tdkim=none;"
       "\r\n\tdmarc=fail (p=none dis=none) header.from=r",
       false},
      {"quarantined", "X-Spam: Yes\r\nAuthentication-Results: main.example; dmarc=fail", false},
      {"all pass",
       "Authentication-Results: main.example; spf=pass (a; b) smtp.mailfrom=s@r; dmarc=pass", true},
      {"another server's", "Authentication-Results: mx.remote.example; spf=fail", true},
      {"a fail only in a comment", "Authentication-Results: main.example; spf=none (spf=fail)",
       true},
      {"ours below another's",
       "Authentication-Results: mx.remote.example; spf=pass\r\n"
       "Authentication-Results: main.example; spf=fail",
       true},
  };
  std::uint32_t id = 900001;
  for (const Case& c : cases) {
    VTestQueueFile spec;
    // The fields sit right below the Received line and above Subject, the place where our own
    // checks are written.
    spec.headers = "Received: from a by b\r\n" + std::string(c.fields) + "\r\nSubject: hello\r\n";
    spec.recipients = {{"<alice>"}};
    std::shared_ptr<VMessage> message = queueMessage(id, spec);
    ASSERT_NE(message, nullptr) << c.name;
    report(message, addressFor(local_->takeBatches(), "alice"), VAddressStatus::kFailed);
    ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000)) << c.name;
    // With or without a report, the failed address is done, so the original file is removed.
    EXPECT_FALSE(base_.exists(MessagePath(id))) << c.name << ": the address is done either way";
    const std::vector<std::uint32_t> reports = queuedFiles({id});
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u) << c.name;
    // Each report is deleted so later cases count only their own.
    for (const std::uint32_t report : reports) {
      std::filesystem::remove(base_.file(MessagePath(report)));
    }
    ++id;
  }
}

TEST_F(VDequeuerTest, EachReportIsAMessageOfItsOwn) {
  VTestQueueFile spec;
  // alice asks for success and failure reports, while the second address uses the default flags
  // and is routed by the rule below.
  spec.recipients = {{"<alice>", VAddressStatus::kWaiting, {true, true, false, false}},
                     {"<x^0y>", VAddressStatus::kWaiting, kDefault}};
  // The rule sends "<x^0y>" to account bob, so its batch is found under "bob".
  ASSERT_FALSE(Router->setRulesText("<x^0y> = bob\r\n"));
  std::shared_ptr<VMessage> message = queueMessage(900001, spec);
  const std::vector<Batch> batches = local_->takeBatches();
  report(message, addressFor(batches, "alice"), VAddressStatus::kDelivered);
  report(message, addressFor(batches, "bob"), VAddressStatus::kFailed, "^0 is over quota");
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  const std::vector<std::uint32_t> reports = queuedFiles();
  ASSERT_EQ(reports.size(), 2u);
  for (const std::uint32_t id : reports) {
    const std::vector<std::string> lines = checkReport(id);
    // Each report gets a Message-ID from its own file ID but a MIME boundary from the original
    // message's ID.
    EXPECT_TRUE(Has(lines, "header.message-id=" + MessageID(id))) << id;
    EXPECT_TRUE(Has(lines, "boundary=000000900001@main.example")) << id;
    EXPECT_TRUE(Has(lines,
                    "raw.content-type=multipart/report; report-type=delivery-status; "
                    "boundary=\"000000900001@main.example\""))
        << id;
    EXPECT_TRUE(Has(lines, "header.from=MAIL-DAEMON@main.example")) << id;
  }
  // The receipt was started first (alice was reported first), so it has the lower ID.
  EXPECT_TRUE(Has(checkReport(reports.front()), "header.subject=Delivery report"));
  const std::vector<std::string> failure = checkReport(reports.back());
  EXPECT_TRUE(Has(failure, "header.subject=Undeliverable mail"));
  // The address is shown verbatim with its ^0, while in the module text ^0 was replaced by the
  // account.
  EXPECT_TRUE(Has(failure, "text=Failed to deliver to '<x^0y>'"))
      << "an address holding a code is shown as it is";
  EXPECT_TRUE(Has(failure, "text=LOCAL module reports: bob is over quota"));
  EXPECT_TRUE(Has(failure, "recipient1.original-recipient=rfc822;x^0y"));
}

TEST_F(VDequeuerTest, BounceThatCannotBeQueuedKeepsTheAddressWaiting) {
  VTestQueueFile spec;
  spec.recipients = {{"<alice>"}, {"<bob>", VAddressStatus::kWaiting, kNever}};
  std::shared_ptr<VMessage> message = queueMessage(900001, spec);
  const std::vector<Batch> batches = local_->takeBatches();
  // From here no new queue file can be created, so writing the bounce fails.
  VTempFile::stopCreating();  // no ready file can be had any more
  report(message, addressFor(batches, "alice"), VAddressStatus::kFailed, "full");
  report(message, addressFor(batches, "bob"), VAddressStatus::kFailed, "full");
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  // The bounce could not be queued, so the file remains for the next start.
  ASSERT_TRUE(base_.exists(MessagePath(900001))) << "the bounce is retried at the next start";
  // alice stays waiting so her bounce is attempted again, while bob, at NOTIFY=NEVER, is recorded
  // as failed.
  EXPECT_EQ(recipientStatuses(900001), "WE") << "bob asked for no report: he is done";
}

TEST_F(VDequeuerTest, ShutdownProcessesResultsStillWaitingForTheirDeadline) {
  VTestQueueFile spec;
  spec.recipients = {{"<alice>"}, {"<bob>"}};
  std::shared_ptr<VMessage> message = queueMessage(900001, spec);
  const std::vector<Batch> batches = local_->takeBatches();
  report(message, addressFor(batches, "alice"), VAddressStatus::kFailed, "full");
  ASSERT_TRUE(VMessage::waitForDequeuerIdle(5000));
  // alice's failure is still within its wait time, and bob is active, so no report yet.
  EXPECT_TRUE(queuedFiles({900001}).empty());
  // Closing the dequeuer processes the waiting result at once: the report is queued and the
  // failure written.
  VMessage::closeDequeuer();
  EXPECT_EQ(queuedFiles({900001}).size(), 1u);
  EXPECT_EQ(recipientStatuses(900001), "EW");
  // Results after the stop are ignored: bob stays waiting in the file.
  report(message, addressFor(batches, "bob"), VAddressStatus::kDelivered);
  // The file still shows bob waiting, so he is delivered again at the next start.
  EXPECT_EQ(recipientStatuses(900001), "EW");
  message->removeActiveAddress(addressFor(batches, "bob"));  // so the message can be freed
}

}  // namespace

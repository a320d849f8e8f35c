// Running an account's Sieve script at local delivery: the message as the script sees it
// (its text from the queue file, the envelope's return path and recipient), the account's
// address and what it may send as, the vacation memory in the account's folder, its budget
// of automatic replies, the server's stop flag, and the clock tests can move.

#include "accounts/VLocal.h"

#include <atomic>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "accounts/VLocalMessageSource.h"
#include "accounts/VOwnAddresses.h"
#include "accounts/VSieveScriptCache.h"
#include "accounts/VSieveVacationFile.h"
#include "core/VServer.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VUtilities_Time.h"
#include "mailbox/VSieveInterpreter.h"
#include "mailbox/VSieveStoredMessage.h"
#include "queue/VHost.h"
#include "queue/VMessage.h"

namespace {

constexpr std::int64_t kDaySeconds = 86400;
// The pieces the script's message reads the queue file in.
constexpr std::size_t kReadPiece = 64 * 1024;

std::atomic<std::int32_t> theClockOffset{0};
std::atomic<VLocal::SieveClock> theSieveClock{nullptr};

// An envelope address as the queue keeps it ("<a@b>", "<>", "<Unknown>") without its angle
// brackets; empty for none.
std::string Bare(std::string_view address) {
  if (address == tUnknownReturnPath) {
    return {};
  }
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    address = address.substr(1, address.size() - 2);
  }
  return std::string(address);
}

}  // namespace

void VLocal::getSieveSettings(VSettings& settings) {
  settings.addInt(theClockOffset.load(), keySieveClockOffset);
}

bool VLocal::setSieveSettings(const VSettings& settings) {
  std::int32_t offset = theClockOffset.load();
  if (!settings.getInt(offset, sieveSettingRules[0])) {
    return false;
  }
  theClockOffset.store(offset);
  return true;
}

void VLocal::SetSieveClock(SieveClock clock) {
  theSieveClock = clock;
}

std::int64_t VLocal::SieveNow() {
  const SieveClock clock = theSieveClock.load();
  const std::int64_t now = clock != nullptr ? clock() : static_cast<std::int64_t>(GetGMTTime());
  return now + theClockOffset.load();
}

std::string VLocal::AccountAddress(const VAccount& account) {
  const VDomain& domain = account.inDomain();
  return account.name() + "@" + (domain.isMain() ? ServerDomainName : domain.name());
}

void VLocal::deliverBySieve(VAccount& account, VMailbox& inbox, VHost* host, messageBatch* batch,
                            const VSieveActiveScript& script, bool toJunk) {
  const std::uint32_t fileID = batch->theMessage->fileID();
  VLocalMessageSource source(batch->theMessage);
  if (!source.isOpen()) {
    log(kLogFailures, "%f failed to store in (%s)", fileID, host->name());
    failBatch(batch, host, "failed to open the message file");
    return;
  }
  VSieveOutcome outcome;
  if (script.script == nullptr) {
    outcome.error = "the script cannot be used: " + script.error;
  } else {
    const std::int64_t now = SieveNow();
    VSieveEnvironment environment;
    environment.userAddresses = {AccountAddress(account)};
    environment.maySendAs = [&account](std::string_view address) {
      return MaySendAs(account, address);
    };
    environment.authservID = ServerDomainName;
    environment.admitReply = [&account] {
      return account.admitAutomatic(VAccount::AutomaticMessage::kAutoReply);
    };
    environment.stopFlag = &endFlag;
    environment.now = now;
    VSieveVacationFile memory(
        JoinPath(account.accountFileOrFolderName(), VSieveVacationFile::tFileName), now,
        environment.limits.vacationDaysMax * kDaySeconds);
    environment.vacationMemory = &memory;
    VMessageReader reader = [&source](std::uint64_t offset,
                                      std::uint64_t maxLength) -> std::optional<std::string> {
      std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, kReadPiece)),
                        '\0');
      const VResult<std::size_t> got = source.readText(offset, piece.data(), piece.size());
      if (!got.ok() || got.value() == 0) {
        return std::nullopt;
      }
      piece.resize(got.value());
      return piece;
    };
    std::string recipient;
    if (const VAddress* first = batch->addresses.head()) {
      recipient = Bare(first->address());
    }
    const VSieveStoredMessage message(std::move(reader), source.messageSize(),
                                      Bare(batch->theMessage->returnPath()), recipient);
    if (message.headerCut()) {
      log(kLogMajor,
          "%f Sieve script '%s' of (%s) sees only the first %d fields or %d bytes of the header",
          fileID, script.name, host->name(), VSieveStoredMessage::kHeaderFieldsMax,
          VSieveStoredMessage::kHeaderBytesMax);
    }
    outcome = VSieveInterpreter::Run(*script.script, message, environment);
    const VStatus saved = memory.save();
    if (!saved.ok()) {
      log(kLogFailures, "(%s) vacation memory not saved: %s", host->name(), saved.text());
    }
  }
  if (!outcome.error.empty()) {
    // The run's actions were dropped: the outcome is the implicit keep alone.
    log(kLogFailures, "%f Sieve script '%s' of (%s) failed, message kept in INBOX: %s", fileID,
        script.name, host->name(), outcome.error);
    if (outcome.actions.empty()) {
      VSieveAction keep;
      keep.implicit = true;
      outcome.actions.push_back(std::move(keep));
    }
  }
  for (const std::string& note : outcome.notes) {
    log(kLogMajor, "%f Sieve script '%s' of (%s): %s", fileID, script.name, host->name(), note);
  }
  performSieve(account, inbox, host, batch, source, outcome, toJunk);
}

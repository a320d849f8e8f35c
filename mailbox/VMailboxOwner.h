#pragma once
// What a mailbox needs from the account it belongs to: its counters dictionary in the
// account's info, the quota, the "AccountEnabled" switch, UID validity values and the
// mailbox log settings. The account layer implements it (over VAccount); tests use a
// small double. Called with the mailbox lock held; implementations take only the
// account's own "account service" lock inside, which is last in the nesting order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/VSettings.h"
#include "core/VStatus.h"

// Account info key of the last UID validity value the account issued ("#" keeps it apart
// from mailbox names).
inline constexpr std::string_view keyLastUIDValidity = "#LastUIDValidity";

// The UID validity to issue now: the larger of now / 4 and the last issued value plus one,
// so that a value is never 0 and never repeats, even when the clock goes back or two
// mailboxes are reset within four seconds.
std::uint32_t NextUIDValidity(std::optional<std::int64_t> lastIssued, std::uint32_t now);

class VMailboxOwner {
 public:
  virtual ~VMailboxOwner() = default;

  // A copy of the mailbox's counters dictionary ("UIDValidity", "UIDNext", "FirstRecent"),
  // or none when the info holds no dictionary under that name.
  virtual std::optional<VSettings> getInfoForMailbox(std::string_view mailbox) const = 0;
  // Replaces the mailbox's dictionary. With `immediately` the info file is written now.
  // False only when an immediate write failed.
  virtual bool updateInfoForMailbox(std::string_view mailbox, const VSettings& info,
                                    bool immediately) = 0;
  // A new UID validity (NextUIDValidity with keyLastUIDValidity), recorded immediately and
  // in one step under the account's lock.
  virtual std::uint32_t issueUIDValidity() = 0;

  // "AccountEnabled" of the account settings (true when absent).
  virtual bool accountEnabled() const = 0;
  // None, or the quota error text ("account is full (quota exceeded)").
  virtual VStatus canAddMessage(std::int64_t size) = 0;
  // Books a change of the bytes the account's mailbox files use.
  virtual void sizeModified(std::int64_t change) = 0;
  // Checks the quota and books `size` in one step, so that two stores into different
  // mailboxes cannot both pass the limit. The store then books the difference between what
  // it wrote and `size` (-size when it wrote nothing). This default suits an owner that is
  // used by one thread at a time.
  virtual VStatus reserveStorage(std::int64_t size) {
    VStatus room = canAddMessage(size);
    if (room.ok()) {
      sizeModified(size);
    }
    return room;
  }

  // Mailbox log lines: written when their level is at most this.
  virtual int mailboxesLogLevel() const = 0;
  // The line name of a mailbox's log lines ("account/mailbox", cut to 49 characters).
  virtual std::string mailboxLogName(std::string_view mailbox) const = 0;
};

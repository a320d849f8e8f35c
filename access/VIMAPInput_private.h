#pragma once
// Helpers shared by the categories of VIMAPInput; included only by its files.

#include <cstdint>
#include <string>

class VMailbox;
struct mailboxView;

// The mailbox's UID validity; one is issued and stored first when it is missing or 0, so
// clients never see 0. Takes the mailbox's exclusive lock only to store a new one.
std::uint32_t EnsureUIDValidity(VMailbox& mailbox);

// The number of messages of the view marked recent. Call with the shared lock held.
std::int64_t CountRecent(const mailboxView& view);

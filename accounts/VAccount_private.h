#pragma once
// Class-wide state of the mailbox folder layer, shared by the VAccount_Files*.cpp and
// VAccount_Mailboxes.cpp files only.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/VLock.h"
#include "core/VStatus.h"

// "account heavy" serialises the creation and final removal of mailbox objects and the
// creation, removal and renaming of mailbox files; "account light" guards every account's
// open-mailbox list and the mailboxes' use counts. Heavy before light. Both exist from
// VAccount::initFiles to VAccount::closeFiles.
VLock& HeavyAccountLock();
VLock& LightAccountLock();

// The texts of the mailbox folder operations.
inline constexpr char tBadMailboxName[] = "bad mailbox name";
inline constexpr char tNoMailboxOperations[] = "this account does not support mailbox operations";
inline constexpr char tMailboxExists[] = "mailbox with this name already exists";
inline constexpr char tMailboxNotFound[] = "mailbox not found";
inline constexpr char tMailboxDoesNotExist[] = "mailbox does not exist";
inline constexpr char tMailboxNotSelectable[] = "mailbox is not selectable";
inline constexpr char tOuterFolderFailed[] = "failed to create the outer folder";

// "." followed by the extension.
std::string DotExtension(std::string_view extension);
// Whether `fileName` ends with "." and a mailbox extension; `stem` gets the rest.
bool SplitMailboxFileName(std::string_view fileName, std::string_view& stem);
// Whether `fileName` ends with ".folder"; `stem` gets the rest.
bool SplitFolderFileName(std::string_view fileName, std::string_view& stem);
// Creates the folder (one level; the one above must exist). True when it exists afterwards.
bool CreateMailboxFolder(const std::string& path);
// Creates the folder and every folder above it that is missing, down from `root` (the account
// folder, which must exist and is a prefix of `path`), as RFC 3501 6.3.3 asks of a CREATE
// whose superior names do not exist yet. True when the whole path exists afterwards.
bool CreateMailboxFolders(std::string_view root, const std::string& path);
// Removes everything in a mailbox folder, last entry first, adding the sizes of the mailbox
// files removed to `size`. The first failure ends the work and is returned.
VStatus RemoveMailboxFolderContents(const std::string& folder, std::int64_t& size);

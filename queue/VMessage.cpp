/*
 * Keeps the process-wide registry of queued messages and the three locks that guard it and the
 * message files, and handles a message's addresses and its removal. init creates the locks once
 * and close disposes of them, so every other registry call must come between the two; messageByID
 * and forEachMessage use mainLock without checking it. registerMessage stores the message's list
 * position in the message itself, so remove can erase it at once and hand the registry's reference
 * out of the lock before dropping it.
 */
#include "queue/VMessage.h"

#include <cassert>
#include <mutex>
#include <utility>

#include "core/VLog.h"
#include "core/VServer.h"
#include "queue/VMessage_private.h"
#include "queue/VTempFile.h"

// A function-local static, built on first use whatever the order of static initialisation.
VMessageState& MessageState() {
  static VMessageState state;
  return state;
}

void VMessage::init() {
  VMessageState& state = MessageState();
  // mainLock doubles as the "initialised" flag, so a second init keeps the locks already made.
  if (state.mainLock != nullptr) {
    return;
  }
  state.mainLock = std::make_unique<VLock>("message queue");
  state.heavyOpenerLock = std::make_unique<VLock>("heavy file opener");
  state.lightOpenerLock = std::make_unique<VLock>("light file opener");
}

void VMessage::close() {
  VMessageState& state = MessageState();
  if (state.mainLock == nullptr) {
    return;
  }
  std::list<std::shared_ptr<VMessage>> left;
  {
    std::lock_guard<VLock> guard(*state.mainLock);
    if (!state.allMessages.empty()) {
      ConsoleLine("+++ allMessages queue is not empty on quit");
    }
    for (const std::shared_ptr<VMessage>& message : state.allMessages) {
      // Cleared so that a later remove on a message still held elsewhere finds it unregistered and
      // does not erase from the swapped-out list.
      message->registryPosition_.reset();
    }
    left.swap(state.allMessages);
  }
  // The messages are destroyed outside mainLock; their destructors may take lightOpenerLock.
  left.clear();  // the messages close their files while the locks still exist
  {
    std::lock_guard<VLock> guard(*state.lightOpenerLock);
    if (state.nOpenMessages != 0) {
      ConsoleLine("+++ not all message files are closed");
    }
  }
  // The locks are reset only after the last message that might use them is gone.
  state.lightOpenerLock.reset();
  state.heavyOpenerLock.reset();
  state.mainLock.reset();
}

std::shared_ptr<VMessage> VMessage::create(std::uint32_t fileID) {
  return std::shared_ptr<VMessage>(new VMessage(fileID));
}

VMessage::VMessage(std::uint32_t fileID) : fileID_(fileID) {}

VMessage::~VMessage() {
  if (fileHandle_.valid() || fileHandleRefCount_ != 0) {
    ConsoleLine("+++ message " + std::to_string(fileID_) +
                " disposed with its file open, uses=" + std::to_string(fileHandleRefCount_));
    VMessageState& state = MessageState();
    // Only a held descriptor counts as an open file; a use count with no descriptor leaves
    // nOpenMessages as it is. The null check covers a message destroyed after close.
    if (fileHandle_.valid() && state.lightOpenerLock != nullptr) {
      std::lock_guard<VLock> guard(*state.lightOpenerLock);
      --state.nOpenMessages;
    }
  }
  activeAddresses_.clear();
  for (std::unique_ptr<VAddress>& address : ownedAddresses_) {
    if (address->isLinked()) {
      // A host queue still points at it; freeing it would leave that queue dangling.
      ConsoleLine("ERROR! address dealloc with non-NIL host links");
      (void)address.release();
    }
  }
  ServerLog(5, "%f disposed", fileID_);
}

void VMessage::registerMessage(const std::shared_ptr<VMessage>& message) {
  VMessageState& state = MessageState();
  assert(state.mainLock != nullptr);
  std::lock_guard<VLock> guard(*state.mainLock);
  // The stored position is the membership flag, so registering twice does nothing.
  if (!message->registryPosition_) {
    message->registryPosition_ = state.allMessages.insert(state.allMessages.end(), message);
  }
}

std::shared_ptr<VMessage> VMessage::messageByID(std::uint32_t fileID) {
  VMessageState& state = MessageState();
  std::lock_guard<VLock> guard(*state.mainLock);
  for (const std::shared_ptr<VMessage>& message : state.allMessages) {
    if (message->fileID_ == fileID) {
      return message;
    }
  }
  return nullptr;
}

void VMessage::forEachMessage(const std::function<void(const VMessage&)>& visit) {
  VMessageState& state = MessageState();
  std::lock_guard<VLock> guard(*state.mainLock);
  for (const std::shared_ptr<VMessage>& message : state.allMessages) {
    visit(*message);
  }
}

std::size_t VMessage::messageCount() {
  VMessageState& state = MessageState();
  if (state.mainLock == nullptr) {
    return 0;  // before start-up or after shutdown
  }
  std::lock_guard<VLock> guard(*state.mainLock);
  return state.allMessages.size();
}

void VMessage::remove() {
  VMessageState& state = MessageState();
  if (hasReleasedActiveAddresses_) {
    ServerLog(5, "%f %s from system", fileID_, "removing");
  } else {
    ServerLog(2, "%f %s from system", fileID_, "deleting");
  }
  std::shared_ptr<VMessage> registryReference;  // released after the lock
  {
    std::lock_guard<VLock> guard(*state.mainLock);
    if (registryPosition_) {
      // The reference is moved out of the list node before erase, so the message cannot be
      // destroyed while mainLock is held or while this method still runs on it.
      registryReference = std::move(**registryPosition_);
      state.allMessages.erase(*registryPosition_);
      registryPosition_.reset();
    }
  }
  // Only the call that actually took the message out of the registry gives the enqueuer its token,
  // so a repeated remove adds none.
  if (registryReference != nullptr) {
    messageLeftMemory();
  }
  // With a pending done record or active addresses the file is kept, but the message has still
  // left the registry.
  if (doneAddresses_ != nullptr) {
    ConsoleLine("+++ message " + std::to_string(fileID_) + " release: doneAddresses: != NIL");
    return;
  }
  if (!activeAddresses_.empty()) {
    ConsoleLine("+++ message " + std::to_string(fileID_) + " release: activeAddresses != NIL");
    return;
  }
  if (!hasReleasedActiveAddresses_) {
    (void)DeleteMessageFile(fileID_);
  }
}

VAddress* VMessage::appendActiveAddress(std::unique_ptr<VAddress> address) {
  VAddress* raw = address.get();
  raw->theMessage_ = this;
  // ownedAddresses_ owns the address and activeAddresses_ holds only the raw pointer, so
  // removeActiveAddress unlinks without freeing.
  ownedAddresses_.push_back(std::move(address));
  activeAddresses_.append(raw);
  return raw;
}

void VMessage::removeActiveAddress(VAddress* address) {
  activeAddresses_.remove(address);
}

void VMessage::addInactive(std::string_view name, VInactiveAddressType type) {
  // Added at the front, so returnPath finds the most recently added return-path record first.
  inactiveAddresses_.push_front(inactiveAddress{type, std::string(name)});
}

std::string_view VMessage::returnPath() const {
  for (const inactiveAddress& record : inactiveAddresses_) {
    if (record.addressType == VInactiveAddressType::kReturnPath) {
      return record.name;
    }
  }
  return tUnknownReturnPath;
}

void VMessage::readOptions(std::string_view letters) {
  // Seeded with the current values, so whatever ReadOptionLetters does not set keeps its value.
  VEnvelopeOptions options{onFaultReturnEntireMessage_, isTrusted_};
  ReadOptionLetters(letters, options);
  onFaultReturnEntireMessage_ = options.onFaultReturnEntireMessage;
  isTrusted_ = options.isTrusted;
}

void VMessage::setSubject(std::string_view text) {
  // Cuts at 50 bytes, not characters: an 80-byte subject keeps bytes 0 to 49, and a 30-byte one
  // stays whole.
  subject_ = std::string(text.substr(0, kMessageHeaderTextMax));
}

void VMessage::setMessageID(std::string_view text) {
  messageID_ = std::string(text.substr(0, kMessageHeaderTextMax));
}

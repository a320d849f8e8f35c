// Shared access to a message's queue file: one open descriptor, however many delivery threads
// work on the message, closed as soon as the last of them is done.

#include "queue/VMessage.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>

#include "core/VLog.h"
#include "core/VServer.h"
#include "queue/VMessage_private.h"
#include "queue/VTempFile.h"

// Counts one use of the message's file. If a handle is already open, a use is added under the
// light lock only. Otherwise the heavy lock serializes openers, and a failed open sets
// `unopenable_` for good. From then on this and the read, write and close methods return at once.
// Each true result needs a matching `closeFile`.
bool VMessage::openFile() {
  if (unopenable_.load()) {
    return false;
  }
  VMessageState& state = MessageState();
  {
    std::lock_guard<VLock> light(*state.lightOpenerLock);
    if (fileHandle_.valid()) {
      ++fileHandleRefCount_;
      return true;
    }
  }
  // Opening is slow: it happens under the heavy lock only, so lookups of other messages'
  // handles under the light lock never wait for the disk.
  std::lock_guard<VLock> heavy(*state.heavyOpenerLock);
  bool isOpen = false;
  {
    std::lock_guard<VLock> light(*state.lightOpenerLock);
    isOpen = fileHandle_.valid();
  }
  // Another thread may have opened the file between the light check and taking the heavy lock.
  // This recheck keeps a second descriptor from being opened.
  if (!isOpen && !unopenable_.load()) {
    VFileDescriptor file = OpenMessageFile(fileID_);
    std::lock_guard<VLock> light(*state.lightOpenerLock);
    if (!file) {
      unopenable_.store(true);
    } else {
      fileHandle_ = std::move(file);
      ++state.nOpenMessages;
      ServerLog(4, "%f file opened, nOpen=%d", fileID_, state.nOpenMessages);
    }
  }
  std::lock_guard<VLock> light(*state.lightOpenerLock);
  // Checked under the light lock together with the count increment, so a use is never added after
  // the open failed.
  if (unopenable_.load()) {
    return false;
  }
  ++fileHandleRefCount_;
  return true;
}

// Takes over a descriptor that is already open and counts it as one use. If a handle already
// exists, the given one is dropped and no use is added.
void VMessage::adoptFileHandle(VFileDescriptor file) {
  VMessageState& state = MessageState();
  std::lock_guard<VLock> light(*state.lightOpenerLock);
  if (fileHandle_.valid()) {
    ConsoleLine("+++ message " + std::to_string(fileID_) + " adopting a second file handle");
    return;  // the descriptor given closes here; the open one stays
  }
  fileHandle_ = std::move(file);
  ++fileHandleRefCount_;
  ++state.nOpenMessages;
}

void VMessage::closeFile() {
  if (unopenable_.load()) {
    return;
  }
  VMessageState& state = MessageState();
  bool lastUse = false;
  {
    std::lock_guard<VLock> light(*state.lightOpenerLock);
    if (fileHandleRefCount_ == 0) {
      ConsoleLine("+++ closing file " + std::to_string(fileID_) + ": fileHandleRefCount = 0!");
      return;
    }
    if (!fileHandle_.valid()) {
      ConsoleLine("+++ closing file " + std::to_string(fileID_) + ": fileHandle = NIL!");
      return;
    }
    // Only the call that brings the count to zero tries to close the file. For example, with three
    // users, the third `closeFile` does.
    lastUse = --fileHandleRefCount_ == 0;
  }
  if (lastUse) {
    tryToClose();
  }
}

// Runs under the heavy lock, so no open can run at the same time. It rechecks the count because an
// `openFile` may have added a use since the decrement, and then the handle stays open.
void VMessage::tryToClose() {
  VMessageState& state = MessageState();
  std::lock_guard<VLock> heavy(*state.heavyOpenerLock);
  VFileDescriptor taken;
  {
    std::lock_guard<VLock> light(*state.lightOpenerLock);
    if (fileHandleRefCount_ != 0 || !fileHandle_.valid()) {
      return;
    }
    taken = std::move(fileHandle_);
    --state.nOpenMessages;
  }
  (void)taken.close();
  ServerLog(4, "%f file closed, nOpen=%d", fileID_, state.nOpenMessages);
}

std::int32_t VMessage::fileUsers() const {
  std::lock_guard<VLock> light(*MessageState().lightOpenerLock);
  return fileHandleRefCount_;
}

namespace {

// The descriptor of a message file in use, or -1 after the "+++" console line.
int UsedDescriptor(std::uint32_t fileID, std::int32_t users, const VFileDescriptor& handle,
                   const char* operation) {
  // The descriptor is read under the light lock and stays valid only while the caller holds a use
  // from `openFile`.
  const std::string prefix =
      std::string("+++ ") + operation + " message file " + std::to_string(fileID);
  if (users == 0) {
    ConsoleLine(prefix + ": refCount = 0");
    return -1;
  }
  if (!handle.valid()) {
    ConsoleLine(prefix + ": fileHandle = NIL");
    return -1;
  }
  return handle.get();
}

}  // namespace

bool VMessage::readFile(std::uint64_t offset, void* buffer, std::size_t length, std::size_t* got) {
  if (unopenable_.load()) {
    return false;
  }
  int fd = -1;
  {
    std::lock_guard<VLock> light(*MessageState().lightOpenerLock);
    fd = UsedDescriptor(fileID_, fileHandleRefCount_, fileHandle_, "read");
  }
  if (fd < 0) {
    return false;
  }
  // The caller's use keeps the descriptor open until its closeFile.
  ssize_t result = 0;
  // `pread` reads at the given offset without moving a shared file position, so threads reading
  // the same descriptor do not disturb each other. It is retried when interrupted.
  do {
    result = ::pread(fd, buffer, length, static_cast<off_t>(offset));
  } while (result < 0 && errno == EINTR);
  // A read at or past the end returns 0 and fails, unless nothing was asked. A short read
  // succeeds, with `got` smaller than `length`.
  if (result <= 0 && length != 0) {
    return false;
  }
  if (got != nullptr) {
    *got = static_cast<std::size_t>(result);
  }
  return true;
}

bool VMessage::writeFile(std::uint64_t offset, const void* bytes, std::size_t length) {
  ServerLog(5, "%f updating at %u[%u]", fileID_, offset, length);
  if (length == 0) {
    return true;
  }
  if (unopenable_.load()) {
    return false;
  }
  int fd = -1;
  {
    std::lock_guard<VLock> light(*MessageState().lightOpenerLock);
    fd = UsedDescriptor(fileID_, fileHandleRefCount_, fileHandle_, "write");
  }
  if (fd < 0) {
    return false;
  }
  const char* next = static_cast<const char*>(bytes);
  // Partial writes are resumed. If 3 of 10 bytes are written, the pointer and offset advance by 3
  // and the remaining 7 bytes are written.
  while (length > 0) {
    const ssize_t written = ::pwrite(fd, next, length, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    next += written;
    offset += static_cast<std::uint64_t>(written);
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool VMessage::updateEnvelope(const VAddress& address, VAddressStatus status,
                              std::uint32_t gmtSeconds) {
  // `FormUpdatedEnvelope` fills the start of a recipient line with the new status and time. A
  // length of 0 means it failed. The bytes overwrite the line in place at the address's file
  // position.
  std::array<char, kTextAddressHeaderLength> prefix{};
  const std::size_t length = FormUpdatedEnvelope(prefix, static_cast<int>(status), gmtSeconds);
  return length != 0 && writeFile(address.filePosition(), prefix.data(), length);
}

// The number of messages whose file handle is currently open, counted by the open and close
// methods above.
std::int32_t VMessage::nOpenMessages() {
  std::lock_guard<VLock> light(*MessageState().lightOpenerLock);
  return MessageState().nOpenMessages;
}

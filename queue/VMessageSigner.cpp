/*
 * Holds the one process-wide signer in an atomic shared_ptr, so any thread can read it while
 * start-up or shutdown swaps it.
 */
#include "queue/VMessageSigner.h"

#include <atomic>

namespace {

std::atomic<std::shared_ptr<VMessageSigner>>& Slot() {
  static std::atomic<std::shared_ptr<VMessageSigner>> slot;
  return slot;
}

}  // namespace

std::shared_ptr<VMessageSigner> VMessageSigner::Installed() {
  return Slot().load();
}

void VMessageSigner::Install(std::shared_ptr<VMessageSigner> signer) {
  Slot().store(std::move(signer));
}

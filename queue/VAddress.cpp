/*
 * Builds addresses through the private constructor and reports whether either link pair has a
 * neighbour. The destructor only logs a still-linked address; it never unlinks it.
 */
#include "queue/VAddress.h"

#include "core/VServer.h"

std::unique_ptr<VAddress> VAddress::initWithName(std::string_view text) {
  return std::unique_ptr<VAddress>(new VAddress(text));
}

// An address alone in a list has both links null, so it counts as unlinked here.
bool VAddress::isLinked() const {
  return inMessage_.prev != nullptr || inMessage_.next != nullptr || inBatch_.prev != nullptr ||
         inBatch_.next != nullptr;
}

VAddress::~VAddress() {
  if (inMessage_.prev != nullptr || inMessage_.next != nullptr) {
    ConsoleLine("ERROR! address dealloc with non-NIL file links");
  }
  if (inBatch_.prev != nullptr || inBatch_.next != nullptr) {
    ConsoleLine("ERROR! address dealloc with non-NIL host links");
  }
}

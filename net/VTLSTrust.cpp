/*
 * Returns the configured trust file resolved to a full path, or empty when none is set.
 */
#include "net/VTLSTrust.h"

#include "net/VTLSContext_private.h"

std::string TLSTrustFilePath() {
  const std::string configured = ConfiguredTLSFiles().trustFile;
  return configured.empty() ? std::string() : ResolveTLSPath(configured);
}

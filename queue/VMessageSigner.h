#pragma once
// VMessageSigner: what signs the messages the server sends on (DKIM). The queue cannot reach
// the keys (they belong to the domains, a layer above) nor the cryptography (in net/), so it
// declares what it needs here and the start-up code installs the implementation
// (accounts/VDomainSigner). Without one installed nothing is signed.
//
// A signature is made while its queue file is written (VTempFile::startSignedText): once, when
// the message enters the queue, so every delivery attempt sends the same bytes.

#include <memory>
#include <string>
#include <string_view>

#include "core/VStatus.h"

// The signature of one message, made as its text is written. One thread at a time.
class VMessageSignature {
 public:
  virtual ~VMessageSignature() = default;
  // The text written in front of the header block now and replaced by finish() later.
  virtual const std::string& placeholder() const = 0;
  // The body, in the pieces it is written in, exactly as stored.
  virtual void addBody(std::string_view bytes) = 0;
  // The signature header fields, exactly as long as the placeholder.
  virtual VResult<std::string> finish() = 0;
};

class VMessageSigner {
 public:
  virtual ~VMessageSigner() = default;
  // The signature for a message with this header block (as stored: CR LF line ends, its
  // empty line included when it has one), or nullptr when it is not to be signed: its From
  // is not one of the server's domains, or the domain signs nothing. Any thread.
  virtual std::unique_ptr<VMessageSignature> startSignature(std::string_view headerBlock) = 0;

  // The installed signer, or nullptr. Start-up installs it before mail flows; shutdown
  // removes it after.
  static std::shared_ptr<VMessageSigner> Installed();
  static void Install(std::shared_ptr<VMessageSigner> signer);
};

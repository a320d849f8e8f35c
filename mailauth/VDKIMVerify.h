#pragma once
// Checking one DKIM-Signature field of a whole message held in memory against a key record
// given directly (no lookup), through VDKIMVerifier: for tests that hold signatures made
// elsewhere, and for tools that check one message.

#include <string_view>

#include "core/VStatus.h"

// `message` is the whole message (header block, empty line, body); `signatureField` one of its
// first VDKIMVerifier::kMaxSignatures DKIM-Signature fields, as it stands in the message;
// `keyRecord` the TXT record of the key ("v=DKIM1; k=...; p=..."). OK when the signature
// passes now; otherwise the verifier's reason (e.g. "body hash did not verify").
VStatus VerifyDKIMSignature(std::string_view message, std::string_view signatureField,
                            std::string_view keyRecord);

#pragma once
// Checking one DKIM-Signature field of a message (RFC 6376 6.1.3, RFC 8463) with the same
// canonicalization the signer uses: the inbound checks and the tests that hold signatures made
// elsewhere against it go through here.

#include <string_view>

#include "core/VStatus.h"

// `message` is the whole message (header block, empty line, body); `signatureField` one of its
// DKIM-Signature fields, as it stands in the message; `keyRecord` the TXT record of the key
// ("v=DKIM1; k=...; p=..."). OK when the body hash and the signature are right; otherwise
// what is wrong.
VStatus VerifyDKIMSignature(std::string_view message, std::string_view signatureField,
                            std::string_view keyRecord);

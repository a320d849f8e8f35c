#pragma once
// The file holding the secret of the key that signs DNS updates ("DNSUpdateKeyFile"). Three
// forms are read:
//   a bare base64 secret on one line;
//   key blocks as the name servers' own tools write them (tsig-keygen, knsupdate key files):
//     key "name" { algorithm hmac-sha256; secret "base64"; };
//   the key section of a name server configuration in YAML (keymgr -t):
//     key:
//       - id: name
//         algorithm: hmac-sha256
//         secret: base64
// Pure: the caller reads the file. No error text holds the secret or a piece of it.

#include <string>
#include <string_view>

#include "core/VStatus.h"

// One key as a file gives it; `name` and `algorithm` are empty when the file does not say
// (the bare form). `secret` holds the decoded bytes.
struct VTSIGKeyFileEntry {
  std::string name;
  std::string algorithm;
  std::string secret;
};

// The key of `text` named `wantedName` (letter case and a trailing dot aside), or its only key
// when `wantedName` is empty. Errors: "the key file holds no key", "the key file holds no key
// named <name>", "the key file holds several keys: name one", "the key file's secret is not
// base64", "the key file cannot be read: <what> on line <n>".
VResult<VTSIGKeyFileEntry> ReadTSIGKeyFile(std::string_view text, std::string_view wantedName);

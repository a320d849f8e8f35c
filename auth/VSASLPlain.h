#pragma once
// The PLAIN mechanism of SASL (RFC 4616): "authzid NUL authcid NUL password" in base64, as
// the AUTH commands of SMTP, POP3 and IMAP carry it. Pure.

#include <optional>
#include <string>
#include <string_view>

struct VSASLPlainCredentials {
  std::string authorization;  // whom the client acts for; empty: itself
  std::string user;
  std::string password;
};

// The credentials of one base64 response; none for text that is not base64 or a message
// without its two NUL separators. An authorization identity other than the user's own is
// kept for the caller to refuse: no account acts for another here.
std::optional<VSASLPlainCredentials> ReadSASLPlain(std::string_view base64);

#pragma once
// The TLS reporting record a domain publishes at _smtp._tls.<domain> (RFC 8460 section 3):
// "v=TLSRPTv1; rua=mailto:reports@example.com,https://reports.example.com/tlsrpt". Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The "rua" addresses (mailto: and https: URIs, in their order) of the one record among a
// name's TXT records that starts with "v=TLSRPTv1"; nothing when there is none, more than one,
// or the record has no usable "rua". Records of other kinds at the name are ignored.
std::optional<std::vector<std::string>> ParseTLSRPTRecords(const std::vector<std::string>& txt);

// The address of a "mailto:" URI (without "?" fields, %-escapes decoded), or nothing.
std::optional<std::string> MailtoAddress(std::string_view uri);

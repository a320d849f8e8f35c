#pragma once
// The addresses of a header field's value for the address test and the vacation checks:
// "Joe <joe@example.com>, ann@example.org" gives both addr-specs. Group names, phrases and
// comments are dropped. Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

std::vector<std::string> SieveHeaderAddresses(std::string_view value);
// The part before / after the last '@' (the whole address / empty when there is none).
std::string_view SieveLocalPart(std::string_view address);
std::string_view SieveDomain(std::string_view address);
// Lower case ASCII.
std::string SieveLower(std::string_view text);
// A redirect address: one addr-spec with a local part and a domain, no blanks or brackets,
// at most 254 characters.
bool IsSieveRedirectAddress(std::string_view address);
// The header fields the address test reads (RFC 5228 section 5.1 restricts it to fields that
// hold addresses); `name` in any letter case.
bool IsSieveAddressField(std::string_view name);

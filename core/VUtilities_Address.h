#pragma once
// IPv4 address texts and host names. Addresses are unsigned 32-bit in host order, first octet
// most significant. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

// Skips blanks and TABs; returns the next character (NUL at the end of the text).
char ScanSpaces(std::string_view& text);

// Reads "a.b.c.d" or "[a.b.c.d]" after blanks; blanks and TABs may stand before each octet and
// around the dots, and blanks after a closing "]" are skipped. Each octet starts with a digit
// and is at most 255. Returns 0 on error (text left unchanged); otherwise advances `text`
// past what was read. 0.0.0.0 cannot be told from an error.
std::uint32_t TextToIPAddress(std::string_view& text);
// The address when the whole text is one address with nothing after it but blanks; else 0.
std::uint32_t StringToIPAddress(std::string_view text);

std::string IPAddressToString(std::uint32_t address);        // "[192.168.0.1]"
std::string IPAddressToDottedString(std::uint32_t address);  // "192.168.0.1"

// Whether `name` can stand as a host name in a greeting, a "Received:" line or a Message-ID:
// labels of ASCII letters, digits and '-', each 1 to 63 characters and neither starting nor
// ending with '-', separated by single dots; at most 255 characters in all, not counting
// one trailing dot (the fully qualified form), which is accepted. Anything else (blanks, CR,
// LF, quotes, '_', empty labels, bytes above 127) is refused.
bool IsValidHostName(std::string_view name);

// Address texts from peers and settings (addresses, networks, mail address literals): whatever
// is accepted holds only the characters of its grammar, and the form the server writes of it
// reads back as the same address.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/VIPAddress.h"
#include "fuzz/VFuzzCheck.h"

namespace {

// Accepts only hex digits, colons and dots, which covers both dotted and colon forms, so brackets,
// slashes and any other letters fail; an empty text passes.
bool OnlyAddressCharacters(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

void CheckAddress(std::string_view text) {
  const std::optional<VIPAddress> address = VIPAddress::Parse(text);
  if (!address) {
    return;
  }
  FuzzCheck(OnlyAddressCharacters(text), "an address with other characters", text);
  // Comparing optionals means a written text that fails to parse (nullopt) also fails this check.
  FuzzCheck(VIPAddress::Parse(address->text()) == address, "written address reads back otherwise",
            address->text());
  // Ties the two parsers together: a plain address's literal form must read back through
  // ParseLiteral as the same address.
  FuzzCheck(VIPAddress::ParseLiteral(address->literal()) == address,
            "the literal of an address reads back otherwise", address->literal());
}

void CheckLiteral(std::string_view text) {
  const std::optional<VIPAddress> address = VIPAddress::ParseLiteral(text);
  if (!address) {
    return;
  }
  // Three or more characters means at least one character between the brackets.
  FuzzCheck(text.size() >= 3 && text.front() == '[' && text.back() == ']',
            "a literal without its brackets", text);
  std::string_view inside = text.substr(1, text.size() - 2);
  // The tag is "IPv6", letter case aside.
  if (inside.size() > 5 && (inside[0] | 0x20) == 'i' && (inside[1] | 0x20) == 'p' &&
      (inside[2] | 0x20) == 'v' && inside.substr(3, 2) == "6:") {
    // Drops the five tag characters, so "[IPv6:::1]" is checked as "::1"; the tag letters
    // themselves would fail the character check.
    inside.remove_prefix(5);
  }
  FuzzCheck(OnlyAddressCharacters(inside), "a literal with other characters", text);
  FuzzCheck(VIPAddress::ParseLiteral(address->literal()) == address,
            "written literal reads back otherwise", address->literal());
}

void CheckNetwork(std::string_view text) {
  const std::optional<VIPNetwork> network = VIPNetwork::Parse(text);
  if (!network) {
    return;
  }
  // The prefix length must lie from 0 to the address's own bit count.
  FuzzCheck(network->prefixLength >= 0 && network->prefixLength <= network->address.bitCount(),
            "a prefix length outside its family", text);
  // The written network is compared field by field: address and prefix length.
  const std::optional<VIPNetwork> again = VIPNetwork::Parse(network->text());
  FuzzCheck(
      again && again->address == network->address && again->prefixLength == network->prefixLength,
      "written network reads back otherwise", network->text());
  FuzzCheck(network->contains(network->address), "a network without its own address", text);
}

}  // namespace

// Every input goes through all three checks, whichever of them parse it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAddress(text);
  CheckLiteral(text);
  CheckNetwork(text);
  return 0;
}

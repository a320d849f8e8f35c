#pragma once
// VIPLists: the answers the mail protocols need about a peer's address: one of this
// machine's own addresses, one of the main domain's addresses, a configured client host, a
// temporary client (a host that logged in over POP3 or IMAP a short while ago) or a
// black-listed host (configured list or DNS black list). Class operations only; the state is
// process-wide.
//
// Threads: every SMTP session thread asks at once; POP3 and IMAP session threads enter
// temporary clients; start-up, shutdown and the settings page replace the lists. The lock
// "IP addresses" guards the temporary table, the lock "IP lists" guards the swap of the
// immutable range lists, the main-domain list and the DNS black-list settings. Both are
// leaves (nothing else is taken under them). Addresses are IPv4 or IPv6; the unspecified
// address (0.0.0.0, ::) is never a real peer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VSettingRule.h"
#include "core/VStatus.h"
#include "core/VText.h"

// One configured range of addresses of one family, from <= till.
struct VIPRange {
  VIPAddress from;
  VIPAddress till;
  bool operator==(const VIPRange&) const = default;
  bool contains(const VIPAddress& address) const {
    return address.isIPv6() == from.isIPv6() && from <= address && address <= till;
  }
};
using VIPRangeList = std::vector<VIPRange>;

// Reads a list text: CR LF separated lines, each an address or a range, optionally followed
// by a comment, or a comment alone; a comment starts with ';', '%' or '-'. An address is
// IPv4 ("10.0.0.1") or IPv6 ("2001:db8::1"); a range is "a - b" of one family, the second not
// lower, or a network in CIDR form ("10.0.0.0/8", "2001:db8::/32"). Blanks and TABs may
// precede every item; addresses may be bracketed. An
// empty line is an error, but the text may end with a line end. On the first error returns
// nullopt and sets `errorPosition` to the offset where reading stopped. Pure.
std::optional<VIPRangeList> ReadIPList(std::string_view text, std::size_t& errorPosition);
// Whether some range of `list` holds `address`.
bool IsInIPList(const VIPRangeList& list, const VIPAddress& address);
// `text` with "*ERROR*" inserted at `position` (appended when the position lies beyond it).
std::string MarkIPListError(std::string_view text, std::size_t position);

class VIPLists {
 public:
  using Clock = std::uint32_t (*)();  // GMT seconds

  static constexpr const char* keyUseRBL = "UseRBL";
  static constexpr const char* keyRBLDomain = "RBLDomain";
  static constexpr const char* tSettingsName = "IPLists";
  static constexpr VSettingRule ruleUseRBL = VSettingRule::Switch(keyUseRBL);
  static constexpr VSettingRule ruleRBLDomain = VSettingRule::Text(keyRBLDomain, kAddressStringMax);
  static constexpr VSettingRule settingRules[] = {ruleUseRBL, ruleRBLDomain};
  static constexpr const char* tBlackListedFile = "BlackListed.data";
  static constexpr const char* tClientHostsFile = "ClientHosts.data";
  static constexpr std::size_t kTempClientsMax = 50;
  // How long a temporary client stays trusted after its last session ended.
  static constexpr std::uint32_t kTempClientSeconds = 60;
  static constexpr std::size_t kMainDomainAddressesMax = 40;
  static constexpr std::size_t kRBLAddressesMax = 10;
  static constexpr std::uint32_t kRBLListedAddress = 0x7F000002;  // 127.0.0.2

  // Reads this machine's addresses and creates the tables; later calls do nothing until
  // close(). The other operations call it themselves.
  static void initialize();
  // Reads both list files and IPLists.settings. True when all three were read (a missing
  // file counts as read: an empty list, the DNS black list off). A bad list keeps the list
  // in force before and is logged at level 0.
  static bool restoreSettings();
  // Writes IPLists.settings atomically. Failures are logged at level 0 and returned.
  static VStatus updateSettings();
  // Forgets every table. Waits for a main-domain lookup still running, so the resolver is
  // closed first (its waiting lookups then fail at once).
  static void close();

  // 0.0.0.0, ::, 127.0.0.1, ::1 and the addresses of this machine's interfaces.
  static bool isLocalIPAddress(const VIPAddress& address);
  static bool isMainDomainIPAddress(const VIPAddress& address);
  static bool isClientAddress(const VIPAddress& address);
  // Configured list first; then, when the DNS black list is on, asks it (this blocks for the
  // lookup; an IPv6 client is asked about in the nibble form). Lookup failures count as not
  // listed.
  static bool isBlackListedAddress(const VIPAddress& address);
  static bool isTempClient(const VIPAddress& address);
  // Local, client host or temporary client; never for the unspecified address.
  static bool isTrustedAddress(const VIPAddress& address);

  // A POP3 or IMAP login (active) or the end of such a session (inactive). Local addresses
  // and client hosts are never entered. Active entries are counted per address; the end of
  // the last session starts the 60 seconds of remaining trust. An end without a counted
  // session changes nothing, so only a real login ever creates trust.
  static void addTempIP(const VIPAddress& address, bool active);

  // Looks up ServerDomainName and keeps its addresses (at most 40). Blocks for the lookup.
  static void updateMainDomainIPAddresses();
  // The same on a thread of its own, so that start-up never waits for a slow name server.
  // Does nothing while such a lookup is still under way.
  static void updateMainDomainIPAddressesLater();

  // The list texts as stored and the replacement of a list from a submitted text (for the
  // settings page). Replacing stores the text as given; on a syntax error nothing changes
  // and the error position is returned.
  static std::string blackListedText();
  static std::string clientHostsText();
  static std::optional<std::size_t> setBlackListedText(std::string_view text);
  static std::optional<std::size_t> setClientHostsText(std::string_view text);

  static bool useRBL();
  static std::string rblDomain();
  // The domain is cut to 254 characters.
  static void setRBL(bool use, std::string_view domain);

  // For tests: the time source (nullptr: the system time) and this machine's addresses.
  static void setClock(Clock clock);
  static void setLocalAddresses(std::vector<VIPAddress> addresses);
};

#pragma once
// Helpers shared by the domain and account page producers (VAccountPages_Support.cpp).
// Included by the files of those pages only.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "web/VTemplate.h"

class VAccount;
class VDomain;
class VSettings;
class VWebStream;

namespace accountpages {

// What follows "<page>/" in the document; the registry matched the page name already.
std::string_view PageArgument(std::string_view document, std::string_view page);
// The domain a page names: "*" or the empty name is the main domain, any other name a domain
// of the table; null when there is none of that name.
std::shared_ptr<VDomain> DomainOfMarker(std::string_view marker);
// How page names write the domain: "*" for the main domain, else its name.
std::string DomainMarker(const VDomain& domain);
// "<domain>/<account>" split at its first "/"; none without one.
std::optional<std::pair<std::string_view, std::string_view>> SplitDomainAndAccount(
    std::string_view argument);

bool HasField(const VWebStream& stream, std::string_view key);
// The submitted field, at most `max` characters; empty when absent.
std::string FieldText(const VWebStream& stream, std::string_view key, std::size_t max);
// Shortens `filter` from its end until `name` contains it, so a new entry shows in the list.
void ShortenFilterFor(std::string& filter, std::string_view name);
// The DNS records `domain` should publish, as zone-file lines, and with `check` a table of
// what the name servers answer for each (VDomainSettingWeb_DNS.cpp; the lookups take up to
// one resolver time-out).
std::string DomainDNSHTML(const VDomain& domain, bool check);
// The SMTP TLS reports the domain received on `day` ("YYYY-MM-DD"; empty: the newest day),
// with a choice of the other days (VDomainSettingWeb_TLSReports.cpp).
std::string DomainTLSReportsHTML(const VDomain& domain, std::string_view day);
// The dynamic-update settings and the DKIM rotation of the domain page
// (VDomainSettingWeb_Updates.cpp): the form's fields into `settings` (false for a value that
// is not acceptable; absent fields leave their settings), and the page's codes ^E ^F ^H ^I
// ^O (the update settings), ^U (DNSUpdateRecords), ^V (DKIMRotation) and ^W (the last
// publication and the rotation's state).
bool ReadDNSUpdateForm(const VWebStream& stream, VSettings& settings);
void FillDNSUpdateFields(VTemplate& page, const VDomain& domain);
// The DMARC aggregate reports the domain received on `day`, as the TLS reports above: per
// reporter and sending address, the addresses that are not this server's marked
// (VDomainSettingWeb_DMARCReports.cpp).
std::string DomainDMARCReportsHTML(const VDomain& domain, std::string_view day);
// A short local date and time (the time of day within a day of now, else the date).
std::string ShortDateTime(std::uint32_t gmtSeconds);

// Whether the administrator of this request may change, rename or remove `account`: always
// for an account without access rights, else only with "Master".
bool MayChangeAccount(const VWebStream& stream, const VAccount& account);

// A page file of the "Accounts" web folder.
std::optional<VTemplate> LoadPage(VWebStream& stream, std::string_view name);
// The page `name` with ^N and the other given codes filled, HTML-escaped.
std::optional<VTemplate> JumpPage(VWebStream& stream, std::string_view name,
                                  std::initializer_list<std::pair<char, std::string_view>> codes);

}  // namespace accountpages

#pragma once
// VDNSQuestions: the checking engines' DNS questions (SPF's TXT, A, AAAA, MX and PTR, the TXT
// of DKIM keys and DMARC policies) answered through the server's resolver, in the shape the
// engines take: records (an empty list when the name exists without records of the type), the
// error "host name is unknown" when the name does not exist, any other error for a temporary
// failure. Class operations only; the resolver must be running (VDNR::initialize).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailauth/VSPF.h"

class VDNSQuestions {
 public:
  // Addresses kept of one A or AAAA answer: more than any SPF "a" or "mx" term needs.
  static constexpr std::size_t kAddressesMax = 100;

  // One question of the SPF engine: TXT records with their strings joined, addresses as texts
  // ("192.0.2.1", "2001:db8::1"), MX host names in order of preference (a null MX as one empty
  // name), PTR host names of a name under in-addr.arpa or ip6.arpa.
  static VResult<std::vector<std::string>> Ask(VSPFCheck::QueryType type, const std::string& name);
  // The TXT records of `name`, as the DKIM and DMARC engines ask them.
  static VResult<std::vector<std::string>> TXT(std::string_view name);
  // The Lookup a VSPFCheck takes.
  static VSPFCheck::Lookup ForSPF();

 private:
  static VResult<std::vector<std::string>> Addresses(const std::string& name);
  static VResult<std::vector<std::string>> Addresses6(const std::string& name);
  static VResult<std::vector<std::string>> Exchangers(const std::string& name);
};

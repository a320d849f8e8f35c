#pragma once
// One SPF record ("v=spf1 ip4:192.0.2.0/24 mx -all") parsed whole before any of it is
// evaluated, so that a syntax error anywhere gives "permerror" (RFC 7208 4.6).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VStatus.h"

class VSPFRecord {
 public:
  enum class Mechanism { kAll, kInclude, kA, kMX, kPTR, kIP4, kIP6, kExists };

  struct Term {
    char qualifier = '+';  // + - ~ ?
    Mechanism mechanism = Mechanism::kAll;
    std::string domainSpec;             // empty: the current domain (a, mx, ptr without one)
    int cidr4 = 32;                     // a, mx, ip4
    int cidr6 = 128;                    // a, mx, ip6
    std::optional<VIPAddress> network;  // ip4, ip6
    std::string text;                   // as written, for the reason of a result

    // Whether evaluating it asks DNS, and so counts toward the limit of 10.
    bool queriesDNS() const;
  };

  // Whether a TXT record is an SPF record at all: "v=spf1" alone or followed by a space.
  static bool IsSPFRecord(std::string_view text);
  // The record's terms; an error naming the first bad term.
  static VResult<VSPFRecord> Parse(std::string_view text);

  std::vector<Term> terms;
  std::optional<std::string> redirect;     // domain-spec of "redirect="
  std::optional<std::string> explanation;  // domain-spec of "exp="

 private:
  VStatus parseTerm(std::string_view text);
  VStatus parseModifier(std::string_view name, std::string_view value);
};

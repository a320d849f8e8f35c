#pragma once
// The macro language of SPF records (RFC 7208 section 7): "%{ir}.%{v}._spf.%{d2}" in a
// domain-spec, and explanation texts that may also use %{c}, %{r} and %{t}.

#include <functional>
#include <string>
#include <string_view>

#include "core/VStatus.h"

class VIPAddress;

class VSPFMacros {
 public:
  // What the letters stand for during one check.
  struct Context {
    std::string sender;                  // %{s}: "local@domain" (the HELO check: postmaster@helo)
    std::string domain;                  // %{d}: the domain whose record is being evaluated
    const VIPAddress* client = nullptr;  // %{i}, %{c}, %{v}
    std::string helo;                    // %{h}
    std::string receiver;                // %{r}
    // %{p}: asked only when the letter is used, as it costs DNS lookups.
    std::function<std::string()> validatedName;
  };

  // The longest domain name asked about; longer expansions lose labels from the left.
  static constexpr std::size_t kDomainMax = 253;

  // Whether `text` is a well-formed macro-string (an explanation text also allows spaces).
  static VStatus Check(std::string_view text, bool explanation);
  // `text` with its macros expanded; an error for bad syntax or for a letter that belongs to
  // explanations only (c, r, t) in a domain-spec.
  static VResult<std::string> Expand(std::string_view text, const Context& context,
                                     bool explanation);
  // A domain-spec expanded into the name to ask DNS about: no trailing dot, at most kDomainMax.
  static VResult<std::string> ExpandDomain(std::string_view text, const Context& context);

 private:
  static VResult<std::string> Scan(std::string_view text, const Context* context, bool explanation);
};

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
    // Set to true when %{l} or %{s} is expanded: the result then depends on the local-part.
    bool* localPartUsed = nullptr;
  };

  // The longest domain name asked about; longer expansions lose labels from the left.
  static constexpr std::size_t kDomainMax = 253;
  // The longest explanation kept: a record may ask for megabytes ("%{S}" many times over a
  // long local-part), while a client is shown a line.
  static constexpr std::size_t kExplanationMax = 1024;

  // Whether `text` is a well-formed macro-string (an explanation text also allows spaces and
  // the letters c, r and t, RFC 7208 7.1).
  static VStatus Check(std::string_view text, bool explanation);
  // An explanation text with its macros expanded, cut after kExplanationMax characters (the
  // rest is still checked); an error for bad syntax.
  static VResult<std::string> ExpandExplanation(std::string_view text, const Context& context);
  // A domain-spec expanded into the name to ask DNS about: no trailing dot, at most kDomainMax
  // characters, longer ones losing labels from the left (RFC 7208 7.3). Only the last few
  // hundred characters of the expansion are ever held.
  static VResult<std::string> ExpandDomain(std::string_view text, const Context& context);

 private:
  class Output;
  static VStatus Scan(std::string_view text, const Context* context, bool explanation,
                      Output* output);
};

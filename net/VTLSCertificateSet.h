#pragma once
// VTLSCertificateSet: an immutable table of certificates and the choice of one by the name a
// client sends (SNI). Readers share one table through a shared_ptr; a change makes a new
// table (with, without) that replaces the old one whole, so a handshake never waits for an
// install and never sees half of one. Name matching is pure code. Used by the VTLSContext and
// VTLSCertificates files only; the entries' contexts are OpenSSL's, forward-declared here.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/VTLSCertificates.h"

struct ssl_ctx_st;

class VTLSCertificateSet {
 public:
  struct Entry {
    VCertificateInfo info;
    std::shared_ptr<ssl_ctx_st> context;  // a server context holding the chain and key
  };

  // The entry for a client that asks for `serverName`: one naming it exactly, else one whose
  // wildcard covers it; among several, the one that ends last. Null: the default's.
  const Entry* find(std::string_view serverName) const;
  // The entry kept under `name` (as installed), or null.
  const Entry* named(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }

  // A copy with `entry` in place of the one kept under the same name.
  VTLSCertificateSet with(Entry entry) const;
  // A copy without the entry kept under `name`.
  VTLSCertificateSet without(std::string_view name) const;

  // Lower case, a trailing dot dropped: the form names are kept and compared in.
  static std::string NormalName(std::string_view name);
  // Whether `pattern` (a certificate's name) covers `host`: equal, or "*.rest" with `host` one
  // non-empty label in front of "rest". Both in NormalName form; a wildcard host matches only
  // the same wildcard.
  static bool Covers(std::string_view pattern, std::string_view host);
  // Whether any of `names` covers `host`.
  static bool CoversAny(const std::vector<std::string>& names, std::string_view host);
  // A host name, or "*." and a host name of at least two labels: the names a certificate may be
  // kept under (they become file names).
  static bool IsCertificateName(std::string_view name);

 private:
  std::vector<Entry> entries_;  // sorted by info.name
};

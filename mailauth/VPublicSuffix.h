#pragma once
// VPublicSuffix: the organizational domain of a name (RFC 7489 3.2), from the public suffix
// list of the system (Debian's "publicsuffix" package) read through libpsl. The list is loaded
// once, on first use, from whichever is newer: the system's file or the copy built into
// libpsl. Afterwards any thread asks at once: the loaded list is only read.
//
// Names are compared in one form: ASCII letters in lower case, no final dot. A name in UTF-8
// (U-labels) is lowered by libpsl and stays in UTF-8; it is not turned into A-labels, so the
// caller hands DNS names ("xn--...") where it will look them up.

#include <string>
#include <string_view>

class VPublicSuffix {
 public:
  // `name` in the form names are compared in: lower case, without a final dot. Empty when the
  // name is empty, has an empty label or is not valid UTF-8.
  static std::string normalize(std::string_view name);

  // The organizational domain of `name`, normalized: the public suffix that matches most of
  // its labels plus one label more ("mail.example.co.uk" gives "example.co.uk"). A name that
  // is itself a public suffix ("co.uk", "github.io") or has a single label gives itself, since
  // no label is left to add. Empty for a name normalize() refuses. Without a list (none could
  // be loaded) every name is its own organizational domain.
  static std::string organizationalDomain(std::string_view name);

  // True when `name` is a public suffix of the list (ICANN or private section, or the default
  // rule's single label).
  static bool isPublicSuffix(std::string_view name);

  // True when a list was loaded; the first call loads it.
  static bool hasList();
};

#pragma once
// VWebProcessor: an object that produces pages of the administration web realms. Page
// registries (VPrefixCaller) hold plain pointers to it; HTTP session threads call it, several
// at a time, so a producer reads and changes server state only under that state's own locks.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/VTemplate.h"

class VWebStream;

class VWebProcessor {
 public:
  virtual ~VWebProcessor() = default;

  // Produces the page `document` (the realm and, for most pages, ".html" removed).
  // `hasParameters`: the request carried a form the session accepts (a POST with the login's
  // form token, or a GET's query for a page that only reads); only then are fields read and
  // applied. A GET to any other page comes without fields, so a link changes nothing.
  // `continueData` is null on the first call; a producer that called stream.setContinue() is called
  // again with the address of its continuation state (0 at first) until it returns none. None on
  // the first call means "no such page".
  virtual std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                               std::string_view document,
                                               std::uint32_t* continueData);

 protected:
  VWebProcessor() = default;
  VWebProcessor(const VWebProcessor&) = default;
  VWebProcessor& operator=(const VWebProcessor&) = default;
};

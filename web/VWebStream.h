#pragma once
// VWebStream: what a page producer may ask of the HTTP session that calls it: the submitted
// form fields (URL-decoded; from a POST that carried the login's form token, or from the
// query of a GET for a page that only reads them), its page files, and a second call for a
// page sent in pieces. Used only on the session's own thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/VTemplate.h"

class VWebStream {
 public:
  virtual ~VWebStream() = default;

  // After the page part returned now is sent, call the producer again for more.
  virtual void setContinue() = 0;

  // The `index`-th field (from 0) named `key` (letter case ignored), decoded, at most `size`
  // bytes; none when absent.
  virtual std::optional<std::string> getParameterText(std::size_t size, std::string_view key,
                                                      int index) const = 0;
  // The first field `key`, at most size - 1 bytes; false when absent.
  bool getStringParameter(std::string_view key, std::string& out, std::size_t size) const;
  // True, storing it, when the field is present and its number lies within the bounds.
  bool getNumericParameter(std::string_view key, std::int32_t& out, std::int32_t minValue,
                           std::int32_t maxValue) const;
  // Always true: `out` becomes whether the field is present with a number from 0 to 1 (a
  // checked box sends 1, an unchecked one nothing).
  bool getBooleanParameter(std::string_view key, bool& out) const;
  // A log level, 0 to 5, from the field `key` ("Log" by default).
  bool getLogParameter(std::int32_t& level, std::string_view key = "Log") const;

  // Whether the administrator who logged in for this request holds the access right `code`
  // (read anew, so a right revoked a moment ago no longer counts). False without a login.
  virtual bool loginHasAccess(std::string_view /*code*/) const { return false; }
  // The account name the administrator logged in with, for the log; empty without a login.
  virtual std::string loginName() const { return {}; }

  // The page file `fileName` (directory parts dropped) with the extension, from the session's
  // web folder or its sub-folder; none when it is missing or cannot be read (logged).
  virtual std::optional<VTemplate> loadWebFile(std::string_view fileName,
                                               std::optional<std::string_view> suffix,
                                               std::optional<std::string_view> subFolder) = 0;

 protected:
  VWebStream() = default;
  VWebStream(const VWebStream&) = default;
  VWebStream& operator=(const VWebStream&) = default;
};

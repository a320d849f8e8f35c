#pragma once
// VModulePages: the page "<name>.html" of the "Settings" realm for every registered module:
// the module's log level (field "Log" at ^L), then the controls the module adds through
// VModuleControls. The pages are made and entered into WebSettingsProcessors on the main
// thread once the modules exist, and taken out before the modules close; HTTP session threads
// call them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/VWebProcessor.h"

class VModule;

// What a module with controls of its own puts on its settings page (and on the "Access"
// page): a module class derives from it beside VModule.
class VModuleControls {
 public:
  virtual ~VModuleControls() = default;
  // Fills the page's codes with the controls; with parameters reads and applies the fields
  // first. True when every submitted value was accepted.
  virtual bool webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) = 0;
};

// The controls of `module`, or true (nothing added) for a module without any.
bool WebModuleControls(VModule& module, bool hasParameters, VWebStream& stream, VTemplate& page);

// The log-level menu `key` of `module` at "^" + letter; with parameters reads the level from
// that field first (when the form has it). False when a submitted level was out of range.
bool WebModuleLogSettings(VModule& module, bool hasParameters, VWebStream& stream, VTemplate& page,
                          std::string_view key, char letter);

// One module's page.
class VModulePage : public VWebProcessor {
 public:
  explicit VModulePage(VModule& module) : module_(module) {}

  // A form is taken whole or not at all; one whose values were all accepted is written to the
  // module's settings file. ^M shows the result.
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;

 private:
  VModule& module_;
};

class VModulePages {
 public:
  // Registers a page under each registered module's exact name (nothing below it). Once.
  static void init();
  // Takes the pages out of the registry and releases them. Safe to call twice.
  static void close();
};

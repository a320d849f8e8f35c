#pragma once
// VRouterPage: the "Router" page of the "Settings" realm: the rules text, the router's log
// level and the address test, through the router's public interface. One object, registered
// at start-up once the router exists and removed before it goes, on the main thread; called
// on HTTP session threads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/VWebProcessor.h"

class VRouter;

class VRouterPage : public VWebProcessor {
 public:
  // `router` must stay until close().
  static void init(VRouter& router);
  static void close();

  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;

 private:
  VRouter* router_ = nullptr;  // set and cleared on the main thread only
};

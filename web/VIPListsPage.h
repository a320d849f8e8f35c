#pragma once
// VIPListsPage: the "IPAddresses" page of the "Settings" realm: the black list and the client
// hosts as texts, and the DNS black list, through VIPLists' public interface. One object,
// registered at start-up and removed at shutdown on the main thread; called on HTTP session
// threads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/VWebProcessor.h"

class VIPListsPage : public VWebProcessor {
 public:
  static void init();
  static void close();

  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};

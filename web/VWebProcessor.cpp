/*
 * A base producer that knows no page: it returns none, which the caller reads as "no such page" on
 * a first call.
 */
#include "web/VWebProcessor.h"

std::optional<VTemplate> VWebProcessor::webSettings(bool /*hasParameters*/, VWebStream& /*stream*/,
                                                    std::string_view /*document*/,
                                                    std::uint32_t* /*continueData*/) {
  return std::nullopt;
}

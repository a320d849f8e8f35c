// What the routing page asks of the router: the address test and the rules form.

#include "queue/VRouter.h"

#include "core/VModule.h"
#include "core/VText.h"
#include "queue/VFillCodes.h"

namespace {

constexpr std::size_t kTestResultMax = 299;
// Type value selecting the parser test; any other value routes the address.
constexpr int kTestParser = 0;

}  // namespace

std::string VRouter::testAddress(std::string_view address, int type) const {
  std::string localName;
  std::string domain;
  if (type == kTestParser) {
    std::string comment;
    // A failed parse returns the illegal-address text alone.
    if (!ParseEmailAddress(address, localName, domain, &comment, nullptr, true).ok()) {
      return std::string(tIllegalEmailAddress);
    }
    return FillCodes("Address ^0 at ^1, comment: ^2", {localName, domain, comment}, kTestResultMax);
  }
  VModule* module = nullptr;
  const VRouteResult result = routeAddress(address, domain, localName, module);
  // A null module, as for special destinations and the router's own refusals, is reported as
  // SYSTEM.
  const std::string_view moduleName = module != nullptr ? module->name() : "SYSTEM";
  if (isRouterError(result)) {
    return FillCodes("Rejected with ^0: ^1", {moduleName, result.text()}, kTestResultMax);
  }
  // Only a result reached through a rule reads as rerouted.
  const std::string_view how =
      result.kind() == VRouteResult::Kind::kAcceptedByRule ? "Rerouted to" : "Routed to";
  return FillCodes("^0 ^1 host ^2(^3)", {how, moduleName, domain, localName}, kTestResultMax);
}

std::string VRouter::applyRulesForm(std::string_view rulesText, std::string& shownText) {
  // Parsing comes first, so a refused text stores nothing, keeps the rules in force and is shown
  // marked where reading stopped.
  if (std::optional<VRulesError> error = setRulesText(rulesText)) {
    shownText = MarkRulesError(rulesText, error->position);
    return error->text;
  }
  shownText = std::string(rulesText);
  if (!storeRulesText(rulesText)) {
    return "failed to store the rules";
  }
  return "Updated";
}

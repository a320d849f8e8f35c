// The routing page: the rules text, the router's log level and the address test.

#include "queue/VRouter.h"

#include <array>

#include "core/VModule.h"
#include "core/VText.h"
#include "core/VWebStream.h"
#include "queue/VFillCodes.h"
#include "web/VWebForms.h"

namespace {

constexpr std::size_t kTestResultMax = 299;
// Test type 0 runs only the address parser; kTestRouter below is the other choice.
constexpr int kTestParser = 0;

}  // namespace

std::string VRouter::testAddress(std::string_view address, int type) const {
  std::string localName;
  std::string domain;
  if (type == kTestParser) {
    std::string comment;
    if (!ParseEmailAddress(address, localName, domain, &comment, nullptr, true).ok()) {
      return std::string(tIllegalEmailAddress);
    }
    return FillCodes("Address ^0 at ^1, comment: ^2", {localName, domain, comment}, kTestResultMax);
  }
  VModule* module = nullptr;
  const VRouteResult result = routeAddress(address, domain, localName, module);
  const std::string_view moduleName = module != nullptr ? module->name() : "SYSTEM";
  // A refusal keeps the module that gave it, so the message names LOCAL for an unknown account but
  // SYSTEM for a rule loop.
  if (isRouterError(result)) {
    return FillCodes("Rejected with ^0: ^1", {moduleName, result.text()}, kTestResultMax);
  }
  const std::string_view how =
      result.kind() == VRouteResult::Kind::kAcceptedByRule ? "Rerouted to" : "Routed to";
  return FillCodes("^0 ^1 host ^2(^3)", {how, moduleName, domain, localName}, kTestResultMax);
}

std::string VRouter::applyRulesForm(std::string_view rulesText, std::string& shownText) {
  if (std::optional<VRulesError> error = setRulesText(rulesText)) {
    shownText = MarkRulesError(rulesText, error->position);
    return error->text;
  }
  shownText = std::string(rulesText);
  // Writing happens only after the text was accepted; a write failure is reported though the new
  // rules are already in force.
  if (!storeRulesText(rulesText)) {
    return "failed to store the rules";
  }
  return "Updated";
}

namespace {

constexpr const char* tRouterPage = "Router";
constexpr const char* keyRulesField = "Router";
constexpr const char* keyTestField = "Test";
constexpr const char* keyTestAddress = "TestAddress";
constexpr const char* keyTestType = "TestType";
constexpr int kTestRouter = 1;
constexpr int kTestAddressFieldSize = 35;
constexpr int kTestAddressMax = 255;
// Rules texts may be long; the request is capped far below this.
constexpr std::size_t kRulesTextMax = 60000;

}  // namespace

std::optional<VTemplate> VRouter::webSettings(bool hasParameters, VWebStream& stream,
                                              std::string_view /*document*/,
                                              std::uint32_t* /*continueData*/) {
  // Left empty when no form was sent; later steps overwrite it, so a log error replaces a rules
  // message.
  std::optional<std::string> result;
  std::optional<std::string> shownRules;  // the submitted text, when it had an error
  std::string testResult;
  std::string testAddress;
  // Defaults to the router test, which the type menu then preselects.
  std::int32_t testType = kTestRouter;
  if (hasParameters) {
    if (std::optional<std::string> rules =
            stream.getParameterText(kRulesTextMax, keyRulesField, 0)) {
      std::string shown;
      result = applyRulesForm(*rules, shown);
      // Any answer other than the update code keeps the submitted text, marked or not, for the
      // page instead of the stored rules.
      if (*result != UpdatedResultCode) {
        shownRules = std::move(shown);
      }
    }
    // The return value is used only to see whether a Log field came with the request.
    if (stream.getParameterText(0, "Log", 0)) {
      // Starts at the current level; only a changed level is stored and written out.
      std::int32_t level = logLevel_.load();
      if (!stream.getLogParameter(level)) {
        result = std::string(ParameterErrorCode);
      } else if (level != logLevel_.load()) {
        logLevel_ = level;
        if (!updateSettings()) {
          result = "failed to update";
        }
      }
    }
    // Read failures here are ignored; an empty address gives an empty test result.
    if (stream.getParameterText(0, keyTestField, 0)) {
      (void)stream.getStringParameter(keyTestAddress, testAddress, kAddressStringMax + 1);
      (void)stream.getNumericParameter(keyTestType, testType, kTestParser, kTestRouter);
      // this-> is needed because the local string testAddress hides the member function.
      testResult = testAddress.empty() ? std::string() : this->testAddress(testAddress, testType);
    } else if (!result) {
      result = std::string(UpdatedResultCode);
    }
  }
  std::optional<VTemplate> page = stream.loadWebFile(tRouterPage, "html", "Settings");
  if (!page) {
    return std::nullopt;
  }
  const VTemplate logMenu = FormLogMenu(logLevel_.load());
  page->substituteData(&logMenu, 'L');
  // After a refused or unstored text the page shows what was submitted; otherwise it rereads the
  // stored rules.
  page->substituteStringWithHTMLEscapes(shownRules ? *shownRules : readRulesText(), 'D');
  page->substituteStringWithHTMLEscapes(testResult, 'E');
  // Index order matches the type values: Parser is 0, Router is 1.
  constexpr std::array<std::string_view, 2> kTestTypeNames = {"Parser", "Router"};
  const VTemplate typeMenu = FormHTMLMenu(keyTestType, {}, kTestTypeNames, testType);
  page->substituteData(&typeMenu, 'K');
  const VTemplate addressField = FormHTMLStringField(keyTestAddress, testAddress, false,
                                                     kTestAddressFieldSize, kTestAddressMax);
  page->substituteData(&addressField, 'A');
  page->substituteHTMLResultCode(result);
  return page;
}

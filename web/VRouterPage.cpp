// The "Router" page of the "Settings" realm: the rules text, the router's log level and the
// address test.

#include "web/VRouterPage.h"

#include <array>
#include <string>

#include "core/VServer.h"
#include "core/VText.h"
#include "queue/VRouter.h"
#include "web/VPageRegistries.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

// Serves as both the registration name in WebSettingsProcessors and the name of the web file the
// page loads.
constexpr const char* tRouterPage = "Router";
constexpr const char* keyRulesField = "Router";
constexpr const char* keyTestField = "Test";
constexpr const char* keyTestAddress = "TestAddress";
constexpr const char* keyTestType = "TestType";
constexpr int kTestParser = 0;
constexpr int kTestRouter = 1;
constexpr int kTestAddressFieldSize = 35;
constexpr int kTestAddressMax = 255;
// Rules texts may be long; the request is capped far below this.
constexpr std::size_t kRulesTextMax = 60000;

// A function-local static, so there is one page object, created on first use; init, close and the
// registry all refer to this same object.
VRouterPage& ThePage() {
  static VRouterPage page;
  return page;
}

}  // namespace

// Does nothing when a router is already set or the registry is absent, so a second init keeps the
// first router.
void VRouterPage::init(VRouter& router) {
  if (ThePage().router_ != nullptr || !WebSettingsProcessors) {
    return;
  }
  ThePage().router_ = &router;
  WebSettingsProcessors->insertObject(&ThePage(), tRouterPage, true);
}

// Removes the page only if init registered it, then always clears router_, so init can run again
// afterwards.
void VRouterPage::close() {
  if (ThePage().router_ != nullptr && WebSettingsProcessors) {
    WebSettingsProcessors->removeObject(&ThePage());
  }
  ThePage().router_ = nullptr;
}

std::optional<VTemplate> VRouterPage::webSettings(bool hasParameters, VWebStream& stream,
                                                  std::string_view /*document*/,
                                                  std::uint32_t* /*continueData*/) {
  // Depends on router_ being set, which holds while the page is registered because init sets it
  // before inserting the page.
  VRouter& router = *router_;
  std::optional<std::string> result;
  std::optional<std::string> shownRules;  // the submitted text, when it had an error
  std::string testResult;
  std::string testAddress;
  // Defaults to the router test, so the type menu shows "Router" before any test is submitted.
  std::int32_t testType = kTestRouter;
  if (hasParameters) {
    // When the rules text is rejected, the submitted text (as applyRulesForm leaves it in `shown`)
    // is shown in place of the stored rules, so the user can correct it.
    if (std::optional<std::string> rules =
            stream.getParameterText(kRulesTextMax, keyRulesField, 0)) {
      std::string shown;
      result = router.applyRulesForm(*rules, shown);
      if (*result != UpdatedResultCode) {
        shownRules = std::move(shown);
      }
    }
    // A zero size here serves only as a presence test for the field.
    if (stream.getParameterText(0, "Log", 0)) {
      // Starts from the level in force; only a changed level is stored and saved, and a failed
      // save turns the result red.
      std::int32_t level = router.logLevel_.load();
      if (!stream.getLogParameter(level)) {
        result = std::string(ParameterErrorCode);
      } else if (level != router.logLevel_.load()) {
        router.logLevel_ = level;
        if (!router.updateSettings()) {
          result = "failed to update";
        }
      }
    }
    // Running a test leaves the result as it is; any other submission that set no result reports
    // Updated.
    if (stream.getParameterText(0, keyTestField, 0)) {
      (void)stream.getStringParameter(keyTestAddress, testAddress, kAddressStringMax + 1);
      (void)stream.getNumericParameter(keyTestType, testType, kTestParser, kTestRouter);
      testResult = testAddress.empty() ? std::string() : router.testAddress(testAddress, testType);
    } else if (!result) {
      result = std::string(UpdatedResultCode);
    }
  }
  // Returns nothing when the page file cannot be loaded; any changes made above stay applied.
  std::optional<VTemplate> page = stream.loadWebFile(tRouterPage, "html", "Settings");
  if (!page) {
    return std::nullopt;
  }
  const VTemplate logMenu = FormLogMenu(router.logLevel_.load());
  page->substituteData(&logMenu, 'L');
  page->substituteStringWithHTMLEscapes(shownRules ? *shownRules : router.readRulesText(), 'D');
  page->substituteStringWithHTMLEscapes(testResult, 'E');
  // Listed in the order of kTestParser (0) and kTestRouter (1), the values testType selects
  // between.
  constexpr std::array<std::string_view, 2> kTestTypeNames = {"Parser", "Router"};
  const VTemplate typeMenu = FormHTMLMenu(keyTestType, {}, kTestTypeNames, testType);
  page->substituteData(&typeMenu, 'K');
  const VTemplate addressField = FormHTMLStringField(keyTestAddress, testAddress, false,
                                                     kTestAddressFieldSize, kTestAddressMax);
  page->substituteData(&addressField, 'A');
  // Without parameters, result is empty and every result code is removed from the page.
  page->substituteHTMLResultCode(result);
  return page;
}

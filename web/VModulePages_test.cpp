#include "web/VModulePages.h"

#include <memory>

#include <gtest/gtest.h>

#include "core/VModule.h"
#include "core/VServer.h"
#include "web/VPageRegistries.h"
#include "web/VPrefixCaller.h"

namespace {

class VPlainModule : public VModule {
 public:
  explicit VPlainModule(const char* name) : VModule(name) {}
};

TEST(VModulePagesTest, ModulePagesAreRegisteredUnderTheExactNameUntilClose) {
  CreatePageRegistries();
  VModule::Init();
  VModule* smtp = VModule::Register(std::make_unique<VPlainModule>("SMTP"));
  ASSERT_NE(smtp, nullptr);
  VModulePages::init();
  VWebProcessor* page = WebSettingsProcessors->findObjectForString("SMTP");
  ASSERT_NE(page, nullptr);
  EXPECT_NE(dynamic_cast<VModulePage*>(page), nullptr);
  EXPECT_EQ(WebSettingsProcessors->findObjectForString("SMTP/more"), nullptr);
  VModulePages::close();
  EXPECT_EQ(WebSettingsProcessors->nCallers(), 0);
  VModule::Close();
  ReleasePageRegistries();
}

}  // namespace

/*
 * Exercises VModule's class-wide registry and its settings round trip against a temporary settings
 * directory and a capturing log. VModuleTest::SetUp points SettingsDirectoryName at the temporary
 * base, installs VCapturingLog as SystemLog and creates the registry. TearDown closes the registry
 * before detaching the log, because closing logs and each module destructor logs. VTestModule
 * instances append "close" and "destroy" entries to the fixture's journal_, so tests can check the
 * shutdown order, and each case sets their routing answers and settings checks. Table-driven tests
 * call Close and then Init for every case, so each case starts from an empty registry.
 */
#include "core/VModule.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VServer.h"
#include "tests/support/VTempBase.h"

namespace {

// Keeps the source, level and formatted-enough text (format + first text argument) of
// every line, so tests can see what a module logged.
class VCapturingLog : public VLog {
 public:
  // One captured line. Only the format text is kept, never the arguments, so has() matches lines
  // by their unformatted format string.
  struct Line {
    std::string source;
    int level;
    std::string format;
  };
  // May be called from any logging thread, hence the lock. A null source is recorded as "SYSTEM",
  // which is how tests find lines that no module logged.
  void log(const char* source, const char* /*lineName*/, int level, std::string_view format,
           std::span<const VLogArg> /*args*/) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({source != nullptr ? source : "SYSTEM", level, std::string(format)});
  }
  // True when some captured line has exactly this source, level and format; the same text at
  // another level does not match.
  bool has(std::string_view source, int level, std::string_view format) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Line& line : lines_) {
      if (line.source == source && line.level == level && line.format == format) {
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;  // guarded by mutex_
};

// A module whose routing answers and settings behaviour each test chooses, and which
// records what happened to it in a journal shared by all test modules.
class VTestModule : public VModule {
 public:
  VTestModule(const char* name, std::vector<std::string>* journal)
      : VModule(name), journal_(journal) {}
  // The destroy entry lets tests tell releasing from closing, and see when Register drops a module
  // it cannot keep.
  ~VTestModule() override { journal_->push_back(std::string("destroy ") + name()); }

  void close() override {
    journal_->push_back(std::string("close ") + name());
    VModule::close();
  }
  std::optional<VRouteResult> routeAddress(std::string& domain, std::string& localName,
                                           bool final) override {
    // For a given pass the same engaged or empty answer comes back every time. Rewriting only when
    // answering lets the routing test check that the winner's rewrite is what is left in domain
    // and localName.
    const std::optional<VRouteResult>& answer = final ? finalAnswer_ : firstAnswer_;
    if (answer) {
      domain = std::string(name()) + "-host";
      localName = "rewritten";
    }
    return answer;
  }
  // The base keys, then "Extra" which must be a yes/no text.
  bool setSettings(const VSettings* settings) override {
    // Counted before anything else, so a test can tell an unreadable file, where setSettings never
    // ran, from a file whose values it rejected.
    ++setSettingsCalls_;
    if (!VModule::setSettings(settings)) {
      return false;
    }
    // Extra is checked only after the base has applied LogLevel, so with { LogLevel = 2; Extra =
    // bad; } the level is already 2 when false is returned.
    if (settings != nullptr) {
      const VSettingsValue* extra = settings->find("Extra");
      if (extra != nullptr && (!extra->isString() || *extra->asString() == "bad")) {
        return false;
      }
    }
    return true;
  }

  std::optional<VRouteResult> firstAnswer_;  // answer when final = false
  std::optional<VRouteResult> finalAnswer_;  // answer when final = true
  int setSettingsCalls_ = 0;

 private:
  std::vector<std::string>* journal_;  // not owned; outlives the module
};

class VModuleTest : public ::testing::Test {
 protected:
  // The saved directory name is put back in TearDown, even after a test has changed
  // SettingsDirectoryName itself.
  void SetUp() override {
    savedSettingsDirectory_ = SettingsDirectoryName;
    SettingsDirectoryName = base_.string();
    SystemLog = &log_;
    VModule::Init();
  }
  // Close runs while log_ is still installed, because closing logs and the destructors log. It
  // does nothing when the test has already closed the registry.
  void TearDown() override {
    VModule::Close();
    SystemLog = nullptr;
    SettingsDirectoryName = savedSettingsDirectory_;
  }

  // Register returns the pointer it was handed, so the downcast recovers the VTestModule. The
  // result is nullptr when no registry exists.
  VTestModule* add(const char* name) {
    return static_cast<VTestModule*>(
        VModule::Register(std::make_unique<VTestModule>(name, &journal_)));
  }

  VTempBase base_;
  VCapturingLog log_;
  std::vector<std::string> journal_;
  std::string savedSettingsDirectory_;
};

TEST_F(VModuleTest, RegistersInCreationOrderAndClosesThenReleasesInThatOrder) {
  VModule* local = add("LOCAL");
  VModule* smtp = add("SMTP");
  ASSERT_NE(local, nullptr);
  ASSERT_NE(smtp, nullptr);
  EXPECT_EQ(VModule::Modules(), (std::vector<VModule*>{local, smtp}));
  EXPECT_EQ(VModule::Find("SMTP"), smtp);
  EXPECT_EQ(VModule::Find("smtp"), nullptr);  // names are exact
  EXPECT_EQ(local->logLevel_.load(), 5);      // created at the most talkative level

  VModule::Init();  // a second Init keeps the registry
  EXPECT_EQ(VModule::Modules().size(), 2u);

  // Every module is closed before any is destroyed, and both steps run in creation order.
  VModule::Close();
  EXPECT_EQ(journal_, (std::vector<std::string>{"close LOCAL", "close SMTP", "destroy LOCAL",
                                                "destroy SMTP"}));
  EXPECT_TRUE(VModule::Modules().empty());
  // The registry's own lines carry no module source and are expected at level 4.
  EXPECT_TRUE(log_.has("SYSTEM", 4, "closing %d Modules"));
  EXPECT_TRUE(log_.has("SYSTEM", 4, "releasing %d Modules"));
}

TEST_F(VModuleTest, RegisteringWithoutARegistryDestroysTheModule) {
  // Without a registry, Register still takes the unique_ptr, so the module is destroyed at once
  // and its journal entry appears.
  VModule::Close();
  EXPECT_EQ(VModule::Register(std::make_unique<VTestModule>("LOCAL", &journal_)), nullptr);
  EXPECT_EQ(journal_, (std::vector<std::string>{"destroy LOCAL"}));
  EXPECT_EQ(VModule::Register(nullptr), nullptr);
}

TEST_F(VModuleTest, AccessModulesAreKeptOnceAndRemovedOnRequest) {
  VModule* pop = add("POP");
  VModule* imap = add("IMAP");
  VModule::AddAccessModule(pop);
  VModule::AddAccessModule(imap);
  // The second add of pop is ignored, so pop keeps its first place ahead of imap.
  VModule::AddAccessModule(pop);
  EXPECT_EQ(VModule::AccessModules(), (std::vector<VModule*>{pop, imap}));
  VModule::RemoveAccessModule(pop);
  EXPECT_EQ(VModule::AccessModules(), (std::vector<VModule*>{imap}));
}

TEST_F(VModuleTest, RoutingAsksEveryModuleForOwnershipBeforeAnyLastResort) {
  struct Case {
    const char* name;
    std::optional<VRouteResult> localFirst, localFinal, smtpFirst, smtpFinal;
    const char* winner;  // nullptr: nobody answers
    std::optional<VRouteResult> expected;
  };
  const auto accepted = VRouteResult::Accepted();
  const auto again = VRouteResult::RouteAgain();
  const auto refused = VRouteResult::Error("unknown user");
  // Any engaged answer wins, an error result included. In "an error text ends the search", LOCAL's
  // first-pass refusal is returned although every other slot would accept. In "an owner beats an
  // earlier last resort", LOCAL answers only with final = true, so SMTP's first-pass RouteAgain
  // wins.
  const Case cases[] = {
      {"nobody answers", {}, {}, {}, {}, nullptr, {}},
      {"both only as last resort: first created wins", {}, accepted, {}, again, "LOCAL", accepted},
      {"an owner beats an earlier last resort", {}, accepted, again, {}, "SMTP", again},
      {"an error text ends the search", refused, accepted, accepted, accepted, "LOCAL", refused},
      {"only the later module answers, finally", {}, {}, {}, accepted, "SMTP", accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh registry. The previous case's modules are destroyed here, so their
    // pointers are not used after this line.
    VModule::Close();
    VModule::Init();
    VTestModule* local = add("LOCAL");
    VTestModule* smtp = add("SMTP");
    local->firstAnswer_ = c.localFirst;
    local->finalAnswer_ = c.localFinal;
    smtp->firstAnswer_ = c.smtpFirst;
    smtp->finalAnswer_ = c.smtpFinal;

    std::string domain = "example.test";
    std::string localName = "user";
    // An unregistered module used only as a recognizable pointer value. When nobody answers,
    // module must still point at it.
    VModule sentinel("UNREGISTERED");
    VModule* const untouched = &sentinel;
    VModule* module = untouched;
    const std::optional<VRouteResult> answer = VModule::RouteAddress(domain, localName, module);
    EXPECT_EQ(answer, c.expected);
    if (c.winner == nullptr) {
      EXPECT_EQ(module, untouched);
      EXPECT_EQ(domain, "example.test");
    } else {
      ASSERT_NE(module, untouched);
      EXPECT_STREQ(module->name(), c.winner);
      EXPECT_EQ(domain, std::string(c.winner) + "-host");  // the winner's rewrite is kept
      EXPECT_EQ(localName, "rewritten");
    }
  }
}

TEST_F(VModuleTest, TheBaseHooksAnswerNothingAndSayWhatIsMissing) {
  VModule* plain = VModule::Register(std::make_unique<VModule>("PLAIN"));
  ASSERT_NE(plain, nullptr);
  std::string domain = "example.test";
  std::string localName = "user";
  EXPECT_FALSE(plain->routeAddress(domain, localName, true).has_value());
  // Null message and addresses are enough here, because the base enqueue only logs at level 0.
  plain->enqueue(nullptr, "host.example.test", nullptr, nullptr);
  EXPECT_TRUE(log_.has("PLAIN", 0, "enqueueing is not implemented"));
  // untilTime 0 lies in the past, so the computed delay is negative. Only the format line is
  // checked.
  plain->rememberDelay(0, "host.example.test");
  EXPECT_TRUE(log_.has("PLAIN", 0, "cannot remember %d-seconds delay for %s: not implemented"));
}

TEST_F(VModuleTest, LogLinesAboveTheModuleLevelAreDropped) {
  VModule* smtp = add("SMTP");
  // log() passes a line only when its level is at most the module's level, so level 3 is dropped
  // and level 2 is kept.
  smtp->logLevel_ = 2;
  smtp->log(3, "too detailed");
  smtp->log(2, "just right");
  EXPECT_FALSE(log_.has("SMTP", 3, "too detailed"));
  EXPECT_TRUE(log_.has("SMTP", 2, "just right"));
}

TEST_F(VModuleTest, RestoreSettingsAppliesWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no settings file at all
    bool result;
    std::int32_t logLevel;  // afterwards; the module starts at 5
    int setSettingsCalls;
    const char* logged;  // the level-0 line expected, or nullptr
  };
  // With no file the defaults apply, giving level 3. LogLevel = 9 is refused by the base, which
  // stores the level only after getInt succeeds, so it stays at 5. Texts that fail to load never
  // reach setSettings, so the call count is zero; "( 1, 2 )" parses but is not a dictionary, so
  // loading still fails.
  const Case cases[] = {
      {"no file: defaults", std::nullopt, true, 3, 1, nullptr},
      {"a valid level", "{ LogLevel = 1; }", true, 1, 1, nullptr},
      {"a level out of range", "{ LogLevel = 9; }", false, 5, 1,
       "stored settings have incorrect values"},
      {"accepted values stay when a later one fails", "{ LogLevel = 2; Extra = bad; }", false, 2, 1,
       "stored settings have incorrect values"},
      {"not a property list", "{ LogLevel = ", false, 5, 0, "failed to read the settings"},
      {"not a dictionary", "( 1, 2 )", false, 5, 0, "failed to read the settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VModule::Close();
    VModule::Init();
    VTestModule* module = add("SMTP");
    // Each case starts without a settings file, so a file written for one case cannot leak into
    // the next case in the same base.
    std::filesystem::remove(module->settingsFilePath());
    if (c.file) {
      base_.write("SMTP.settings", *c.file);
    }
    EXPECT_EQ(module->restoreSettings(), c.result);
    EXPECT_EQ(module->logLevel_.load(), c.logLevel);
    EXPECT_EQ(module->setSettingsCalls_, c.setSettingsCalls);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.has("SMTP", 0, c.logged));
    }
  }
}

TEST_F(VModuleTest, RegistryRestoreReachesEveryModuleEvenAfterAFailure) {
  // LogLevel = 77 is out of range, so LOCAL's restore fails after one setSettings call and keeps
  // level 5. RestoreSettings still goes on to SMTP.
  base_.write("LOCAL.settings", "{ LogLevel = 77; }");
  base_.write("SMTP.settings", "{ LogLevel = 4; }");
  VTestModule* local = add("LOCAL");
  VTestModule* smtp = add("SMTP");
  VModule::RestoreSettings();
  EXPECT_EQ(local->setSettingsCalls_, 1);
  EXPECT_EQ(local->logLevel_.load(), 5);
  EXPECT_EQ(smtp->logLevel_.load(), 4);
  EXPECT_TRUE(log_.has("SYSTEM", 4, "restoring settings of %d Modules"));
}

TEST_F(VModuleTest, UpdateSettingsWritesWhatRestoreReadsBack) {
  VTestModule* smtp = add("SMTP");
  smtp->logLevel_ = 1;
  ASSERT_TRUE(smtp->updateSettings().ok());
  // The written file is read back without going through restoreSettings; the level is stored as
  // the text "1".
  const std::optional<VSettings> stored = ReadSettingsFile(smtp->settingsFilePath());
  ASSERT_TRUE(stored.has_value());
  std::string text;
  EXPECT_TRUE(stored->getString(text, 10, "LogLevel"));
  EXPECT_EQ(text, "1");

  // Raising the level first shows that restoreSettings, and not leftover state, brings it back to
  // 1.
  smtp->logLevel_ = 5;
  EXPECT_TRUE(smtp->restoreSettings());
  EXPECT_EQ(smtp->logLevel_.load(), 1);
}

TEST_F(VModuleTest, AFailedUpdateIsReportedAndLogged) {
  VTestModule* smtp = add("SMTP");
  // The settings directory now names a folder that does not exist. Checking that it was not
  // created shows that a failed write leaves nothing behind.
  SettingsDirectoryName = base_.file("missing-folder");  // nowhere to write
  EXPECT_FALSE(smtp->updateSettings().ok());
  EXPECT_TRUE(log_.has("SMTP", 0, "failed to update the settings file"));
  EXPECT_FALSE(base_.exists("missing-folder"));
}

}  // namespace

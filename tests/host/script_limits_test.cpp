// The engine hands the script blocks the limits of the settings "Script
// Time Limit" (milliseconds, a minute by default and for 0) and "Script Memory Limit"
// (bytes, 64 MB by default, 0 for none), and tells running scripts to stop
// once a restart is pending or the engine has failed.
#include <gtest/gtest.h>

#include <string>

#include "common/com/scripthost.h"
#include "common/host/global.h"
#include "tests/host/settings_fixture.h"

namespace {

class ScriptLimitsTest : public testing_support::SettingsTest {
 protected:
  const GScriptHost* Load(const std::string& values) {
    UseKey(values);
    global_.reset();
    global_ = new GGlobal(nullptr, testing_support::kModuleName);
    global_->SetErrorLogSetting(log_path_.c_str());
    global_->LoadSettings();
    return GScriptHost::Get();
  }
};

TEST_F(ScriptLimitsTest, TheSettingsReachTheScriptBlocks) {
  struct Case {
    const char* label;
    std::string values;
    uint32_t time;
    uint32_t memory;
  };
  const Case cases[] = {
      {"the defaults", "", 60000, 64u << 20},
      {"both set", testing_support::Dword("Script Time Limit", 2500) + testing_support::Dword("script memory limit", 1 << 20),
       2500, 1u << 20},
      {"no heap limit, no time limit of its own",
       testing_support::Dword("Script Memory Limit", 0) + testing_support::Dword("Script Time Limit", 0), 60000, 0},
  };
  for (const Case& c : cases) {
    const GScriptHost* host = Load(c.values);
    ASSERT_EQ(host, static_cast<GScriptHost*>(global_.get())) << c.label;
    EXPECT_EQ(host->GetScriptTimeLimit(), c.time) << c.label;
    EXPECT_EQ(host->GetScriptMemoryLimit(), c.memory) << c.label;
  }
}

TEST_F(ScriptLimitsTest, ScriptsStopOnARestartOrAFailure) {
  const GScriptHost* host = Load("");
  ASSERT_NE(host, nullptr);
  EXPECT_FALSE(host->ShouldScriptsStop());
  global_->SetRestartPending(true);
  EXPECT_TRUE(host->ShouldScriptsStop());
  global_->SetRestartPending(false);
  global_->SetFailed("halted for the test");
  EXPECT_TRUE(host->ShouldScriptsStop());
}

}  // namespace

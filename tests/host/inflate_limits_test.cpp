// The engine hands the compression built-ins the limits of the settings
// "gunzip max bytes" and "unzip max bytes" (without them, or at 0, the
// default of 256 MB).
#include <gtest/gtest.h>

#include <string>

#include "common/funcs/funcshost.h"
#include "common/host/global.h"
#include "tests/host/settings_fixture.h"

namespace {

class InflateLimitsTest : public testing_support::SettingsTest {};

TEST_F(InflateLimitsTest, TheSettingsReachTheBuiltins) {
  struct Case {
    const char* label;
    std::string values;
    uint32_t gunzip;
    uint32_t unzip;
  };
  const Case cases[] = {
      {"the defaults", "", 268435456, 268435456},
      {"both set", testing_support::Dword("Gunzip Max Bytes", 1000) + testing_support::Dword("unzip max bytes", 2000),
       1000, 2000},
      {"zero is the default", testing_support::Dword("gunzip max bytes", 0), 268435456, 268435456},
  };
  for (const Case& c : cases) {
    UseKey(c.values);
    global_.reset();
    global_ = new GGlobal(nullptr, testing_support::kModuleName);
    global_->SetErrorLogSetting(log_path_.c_str());
    global_->LoadSettings();
    const GFuncsHost* host = GFuncsHost::Get();
    ASSERT_EQ(host, static_cast<GFuncsHost*>(global_.get())) << c.label;
    EXPECT_EQ(host->GetGunzipMaxBytes(), c.gunzip) << c.label;
    EXPECT_EQ(host->GetUnzipMaxBytes(), c.unzip) << c.label;
  }
}

}  // namespace

// The engine with the statistics settings of a test: the real rrdtool (or
// another program) and a log directory, read from an engine key of the
// test's own.
#pragma once

#include <memory>
#include <string>

#include "tests/base/engine_fixture.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

inline constexpr char kRRDTool[] = "/usr/bin/rrdtool";

class RRDSettingsTest : public EngineTest {
 protected:
  // The engine key with the rrdtool and log directory values.
  void Settings(const std::string& rrdtool, const std::string& log_dir) {
    const std::string path = dir_ / "registry.reg";
    testing_support::WriteFile(path, "Windows Registry Editor Version 5.00\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\test]\n"
                                     "\"rrdtool\"=\"" + rrdtool + "\"\n\"log directory\"=\"" + log_dir + "\"\n");
    registry_.reset();  // puts back the variable before it is set anew
    registry_ = std::make_unique<testing_support::ScopedEnv>("FENNOR_REGISTRY", path);
    global_->LoadSettings();
    global_->SetErrorLogSetting(log_path_.c_str());
  }

  testing_support::TempDir dir_{"fennor_rrd_"};
  std::unique_ptr<testing_support::ScopedEnv> registry_;
};

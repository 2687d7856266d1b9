// A test fixture for the engine settings: a live engine object and a
// registry file of the test's own holding the engine key of the module
// "shop" (and whatever other sections a test adds).
#pragma once

#include <memory>
#include <string>

#include "common/base/errmsg.h"
#include "common/host/settings.h"
#include "tests/base/engine_fixture.h"
#include "tests/reg_lines.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace testing_support {

inline constexpr const char kModuleName[] = "shop";
inline constexpr const char kEngineKey[] = "SOFTWARE\\Tolvo Software\\Morvance\\shop";

class SettingsTest : public EngineTest {
 protected:
  // Writes a registry file whose engine key holds the value lines, followed
  // by the other sections, and makes it the registry.
  void UseKey(const std::string& values, const std::string& other_sections = "") {
    const std::string path = registry_dir_ / ("registry" + std::to_string(++files_) + ".reg");
    WriteFile(path, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + std::string(kEngineKey) +
                        "]\n" + values + "\n" + other_sections);
    registry_.reset();
    registry_ = std::make_unique<ScopedEnv>("FENNOR_REGISTRY", path);
  }

  // A "Database Contexts" subkey with the value lines and one subkey per
  // context name.
  static std::string Contexts(const std::string& values, std::initializer_list<const char*> names) {
    std::string sections = "[HKEY_LOCAL_MACHINE\\" + std::string(kEngineKey) + "\\Database Contexts]\n" + values + "\n";
    for (const char* name : names) {
      sections += "[HKEY_LOCAL_MACHINE\\" + std::string(kEngineKey) + "\\Database Contexts\\" + name + "]\n\n";
    }
    return sections;
  }

  // An unchecked load without the logon.
  static std::unique_ptr<GSettings> LoadUnchecked() { return std::make_unique<GSettings>(kModuleName, false, false); }

  TempDir registry_dir_{"fennor_settings_"};
  int files_ = 0;
  std::unique_ptr<ScopedEnv> registry_;
};

// A parameter of a message as text ("" when absent).
inline std::string ParamText(const refptr<GErrMsg>& message, const char* name) {
  if (!message) return "";
  refptr<ZenItem> value = message->GetParam(name);
  return value ? value->GetCStr().c_str() : "";
}

inline std::string CodeText(const refptr<GErrMsg>& message) {
  return message ? message->GetCode().c_str() : "";
}

}  // namespace testing_support

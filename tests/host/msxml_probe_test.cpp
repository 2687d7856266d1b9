// The engine's MSXML probe and its COM class map: the built-in classes,
// older versions named only in the registry file, and none at all.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/com/comclass.h"
#include "common/com/comobj.h"
#include "platform/com_registry.h"
#include "tests/base/engine_fixture.h"
#include "tests/temp_dir.h"

namespace {

// Checks which MSXML version the engine settles on for three states of the COM registry, and what
// it then logs and throws. Each test starts from a registry file that holds just its header line
// and is named by FENNOR_REGISTRY. A test that needs other classes rewrites that file or hides the
// built-in ones before its first FindMSXMLClass call, because that call runs the probe and later
// calls reuse its result.
class MsxmlProbeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    WriteFile(registry_, "Windows Registry Editor Version 5.00\n");
    ::setenv("FENNOR_REGISTRY", registry_.c_str(), 1);
  }
  void TearDown() override {
    // The hidden flag belongs to the process, not to the fixture, so leaving it set would take the
    // built-in classes away from later tests.
    platform::SetBuiltinClassesHiddenForTest(false);
    ::unsetenv("FENNOR_REGISTRY");
    EngineTest::TearDown();
  }
  void WriteFile(const std::string& path, const std::string& text) { testing_support::WriteFile(path, text); }
  // How often the log holds the text.
  int Logged(const std::string& text) const {
    const std::string log = ErrorLog();
    int count = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++count;
    return count;
  }

  // Must stay above registry_, whose initializer reads it: members are built in the order of their
  // declaration.
  testing_support::TempDir dir_{"fennor_probe_"};
  const std::string registry_ = dir_ / "registry.reg";
};

TEST_F(MsxmlProbeTest, BuiltInClassesGiveVersionSixWithoutRegistryEntries) {
  refptr<GComClass> document = global_->FindMSXMLClass("FreeThreadedDOMDocument");
  EXPECT_EQ(global_->GetMSXMLVersion(), 6);
  EXPECT_EQ(global_->GetMSXMLVersionText(), "6.0");
  EXPECT_EQ(document->GetName(), "Msxml2.FreeThreadedDOMDocument.6.0");
  // The full name in capitals gives the same object, so both lookups share their classes and
  // ignore case.
  EXPECT_EQ(global_->FindCOMClass("MSXML2.FREETHREADEDDOMDOCUMENT.6.0").get(), document.get());
  EXPECT_NE(global_->FindMSXMLClass("XSLTemplate").get(), document.get());
  EXPECT_EQ(Logged("MSXML version"), 0);
}

TEST_F(MsxmlProbeTest, OnlyOlderRegistryClassesGiveVersionThreeAndOneWarning) {
  WriteFile(registry_,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Msxml2.DOMDocument.3.0\\CLSID]\n"
            "@=\"{F5078F32-C551-11D3-89B9-0000F81FE221}\"\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Msxml2.XSLTemplate.3.0\\CLSID]\n"
            "@=\"{F5078F33-C551-11D3-89B9-0000F81FE221}\"\n");
  platform::SetBuiltinClassesHiddenForTest(true);
  refptr<GComClass> component = global_->FindMSXMLClass("XSLTemplate");
  global_->FindMSXMLClass("DOMDocument");
  EXPECT_EQ(global_->GetMSXMLVersion(), 3);
  // The last digit tells the two registered classes apart: F5078F33 is XSLTemplate, F5078F32 is
  // DOMDocument.
  EXPECT_EQ(component->GetClsid().data1, 0xF5078F33u);
  EXPECT_EQ(Logged("Warning: MSXML version 4.0 or higher is recommended!"), 1);
  // Version 3 meets the minimum, so just the recommendation is logged.
  EXPECT_EQ(Logged("required"), 0);
  // The class is known but cannot be made in this process.
  refptr<GErrMsg> message = CaughtMessage([&] { component->CreateInstance(platform::CLSCTX_INPROC_SERVER); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "S011");
  EXPECT_EQ(message->GetParam("name")->GetCStr(), "Msxml2.XSLTemplate.3.0");
}

TEST_F(MsxmlProbeTest, NoClassesGiveTheRequiredVersionTextAndAnUnknownClass) {
  platform::SetBuiltinClassesHiddenForTest(true);
  refptr<GErrMsg> message = CaughtMessage([&] { global_->FindMSXMLClass("FreeThreadedDOMDocument"); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "S009");
  // With no version found, the version text stands where the number would, after the last dot, so
  // the error itself names the requirement.
  EXPECT_EQ(message->GetParam("name")->GetCStr(),
            "Msxml2.FreeThreadedDOMDocument.? MSXML version 3.0 or higher is required!");
  EXPECT_EQ(global_->GetMSXMLVersion(), 2);
  EXPECT_EQ(global_->GetMSXMLVersionText(), "? MSXML version 3.0 or higher is required!");
  EXPECT_EQ(Logged("Warning: MSXML version 4.0 or higher is recommended!"), 1);
  EXPECT_EQ(Logged("Warning: MSXML version 3.0 or higher is required!"), 1);
  CaughtMessage([&] { global_->FindMSXMLClass("XSLTemplate"); });
  EXPECT_EQ(Logged("Warning: MSXML version 3.0 or higher is required!"), 1) << "the probe runs once";
}

}  // namespace

// The component definitions and UI node tests: the page runner's engine with
// a registry made from "/_components.xml" as the engine makes it at start,
// the engine clock and the system clock moved together, and errors as
// comparable texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/page/c_components.h"
#include "platform/clock.h"
#include "tests/page/page_runner.h"

class ComponentTest : public ::testing::Test {
 protected:
  // The engine's time at the start of a test; files are older.
  static constexpr int64_t kStart = 1'900'000'000;
  static constexpr int64_t kFileTime = kStart - 100'000;

  void SetUp() override { SetClock(kStart); }
  void TearDown() override { platform::ClearNowForTest(); }

  // Sets the engine clock and the system clock (which a request takes the
  // engine clock from) to seconds.
  void SetClock(int64_t seconds) {
    platform::SetNowForTest(seconds * 1000);
    runner_.Engine().SetNow(seconds);
  }

  // Writes the definitions and makes the registry as the engine does at
  // start: named "/_components.xml", loaded, cached and kept by the engine.
  refptr<GCComponents> MakeRegistry(const std::string& xml) {
    runner_.WriteFile(GCComponents::kName, xml, kFileTime);
    const std::string file = runner_.SourceDir() + GCComponents::kName;
    refptr<GCComponents> registry = new GCComponents(GCComponents::kName, file.c_str());
    registry->Flush();
    runner_.Engine().GetCache()->InsertObj(registry.get());
    runner_.Engine().SetComponents(registry);
    return registry;
  }

  // What call raised: the code and the named parameters, or "none".
  template <class F>
  static std::string Raised(F&& call, std::initializer_list<const char*> params) {
    try {
      call();
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      return ErrorText(*e, params);
    }
    return "none";
  }

  // The code of exception and its named parameters ("-" when absent).
  static std::string ErrorText(GFatalExc& exception, std::initializer_list<const char*> params) {
    std::string text = exception.GetMessage()->GetCode().c_str();
    for (const char* param : params) {
      const refptr<ZenItem> value = exception.GetMessage()->GetParam(param);
      text += std::string(" ") + param + "=" + (value ? value->GetCStr().c_str() : "-");
    }
    return text;
  }

  testing_support::PageRunner runner_;
};

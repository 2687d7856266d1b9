// The engine object a fuzz target runs against: made on first use, kept for
// the life of the process, with its error log going nowhere.
#pragma once

#include "common/host/global.h"

inline GGlobal* FuzzEngine() {
  static GGlobal* engine = [] {
    auto* made = new GGlobal(nullptr, "fuzz");
    made->AddRef();
    made->SetErrorLogSetting("/dev/null");
    return made;
  }();
  return engine;
}

// A test fixture with a live engine whose log directory is a fresh
// temporary directory, with a helper to name the trace files of a thread in
// it (read them with testing_support::ReadFile).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/base/gstr.h"
#include "tests/base/engine_fixture.h"
#include "tests/temp_dir.h"

class TraceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    global_->SetLogDirectory(dir_.c_str());
  }

  // "<dir>/tmp_<thread id>_<digit>.<ext>".
  std::string TraceFile(long thread_id, int digit, const char* ext) const {
    return dir_ + GStr::Printf("/tmp_%lX_%d.%s", thread_id, digit, ext).c_str();
  }

  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  testing_support::TempDir trace_dir_{"fennor_trace_"};
  const std::string dir_ = trace_dir_.path();
};

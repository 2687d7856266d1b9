// A test fixture with a live engine whose log directory is a fresh
// temporary directory, with helpers to name and read the trace files of a
// thread in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/base/gstr.h"
#include "tests/base/engine_fixture.h"

class TraceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    char path[] = "/tmp/fennor_trace_XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    dir_ = path;
    global_->SetLogDirectory(dir_.c_str());
  }

  void TearDown() override {
    std::filesystem::remove_all(dir_);
    EngineTest::TearDown();
  }

  // "<dir>/tmp_<thread id>_<digit>.<ext>".
  std::string TraceFile(long thread_id, int digit, const char* ext) const {
    return dir_ + GStr::Printf("/tmp_%lX_%d.%s", thread_id, digit, ext).c_str();
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  std::string dir_;
};

// A live engine with a temporary source directory, for the kinds of cached
// object that read their own files: source files written with chosen
// modification times and the engine clock moved past the polling interval.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "tests/cache/cache_fixture.h"

class SourceDirTest : public CacheTest {
 protected:
  // File times: an hour before the engine's start.
  static constexpr int64_t kFileTime = kBase - 3600;

  void SetUp() override {
    CacheTest::SetUp();
    source_ = dir_ / "src";
    std::filesystem::create_directory(source_);
    global_->SetSourceDir(source_.c_str());
    global_->SetDataFile("/apps/shop.wad");
  }

  // Writes a file of the source directory with the given modification time.
  void WriteSource(const std::string& name, const std::string& content, int64_t mtime = kFileTime) {
    testing_support::WriteFile(source_ + name, content);
    ASSERT_EQ(platform::SetFileTime(source_ + name, mtime), 0u);
  }

  // Moves the engine clock past the next poll of the objects' files.
  void PassPollInterval() { global_->SetNow(global_->GetNow() + GCacheObj::kPollSeconds + 1); }

  std::string source_;
};

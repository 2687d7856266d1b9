// A live engine whose application parameters come from a registry file the
// test writes, with the scripted request-layer engine in front of it (its
// clock, counters and a request-log file in the test's folder), and
// requests made over scripted control blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/cache/cache_fixture.h"
#include "tests/reg_lines.h"
#include "tests/request/ecb_host.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace testing_support {

// The announced length of a body whose length the server does not know.
inline constexpr uint32_t kUnknownLength = 0xFFFFFFFF;
// Where the host, user and result columns of a request-log line start.
inline constexpr size_t kLogHostColumn = 24;
inline constexpr size_t kLogUserColumn = 45;
inline constexpr size_t kLogResultColumn = 62;

class RequestTest : public CacheTest {
 protected:
  static constexpr const char* kEngineKey = "SOFTWARE\\Fennor\\Requests";

  void SetUp() override {
    CacheTest::SetUp();
    global_->SetRegKey(kEngineKey);
    UseParams({});
    global_->InitParameters();
    engine_ = std::make_unique<ScriptedRequestHost>(log_path_);
  }

  void TearDown() override {
    engine_.reset();
    CacheTest::TearDown();
  }

  // Makes the application parameters exactly these (name, text value).
  void UseParams(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string lines;
    for (const auto& [name, value] : params) lines += Text(name, value);
    const std::string path = dir_ / ("registry" + std::to_string(++files_) + ".reg");
    WriteFile(path, std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\") + kEngineKey +
                        "\\Param]\n" + lines + "\n");
    registry_.reset();
    registry_ = std::make_unique<ScopedEnv>("FENNOR_REGISTRY", path);
    cache_->SetDirty("param");
  }

  refptr<GHttpRequest> Make(EcbHost& server) { return new GHttpRequest(server.Block(), GThread::Current(true)); }
  // A request over server whose raw headers are raw, the headers read.
  refptr<GHttpRequest> MakeWithHeaders(EcbHost& server, const std::string& raw) {
    server.SetVariable("ALL_RAW", raw);
    refptr<GHttpRequest> request = Make(server);
    request->ReadHeaders();
    return request;
  }

  // The code of the engine exception action raises, "" when none, with the
  // named integer parameters as " name=value".
  template <class F>
  static std::string Raised(F&& action, std::initializer_list<const char*> params = {}) {
    try {
      action();
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      std::string text = e->GetMessage()->GetCode().c_str();
      for (const char* name : params) {
        const refptr<ZenItem> value = e->GetMessage()->GetParam(name);
        text += std::string(" ") + name + "=" + (value ? value->GetCStr().c_str() : "-");
      }
      return text;
    }
    return "";
  }

  std::string RequestLog() const { return ReadFile(log_path_); }

  const std::string log_path_ = dir_ / "request.log";
  std::unique_ptr<ScriptedRequestHost> engine_;
  std::unique_ptr<ScopedEnv> registry_;
  int files_ = 0;
};

}  // namespace testing_support

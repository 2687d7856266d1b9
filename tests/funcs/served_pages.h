// ServedPagesTest: an engine started on a source folder of its own, which
// serves the pages written there through its entry, each request through a
// scripted server, as the web server's threads send them. Pages under
// "/public/" need no login.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/host/global.h"
#include "tests/fresh_error_log.h"
#include "tests/request/ecb_host.h"
#include "tests/temp_dir.h"

namespace testing_support {

class ServedPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(source_ + "/public");
    engine_ = new GGlobal(nullptr, "served");
    engine_->SetErrorLogSetting(log_.c_str());
    engine_->SetInitTimeoutForTest(1000);
    ASSERT_TRUE(engine_->Init()) << engine_->GetFailureText().c_str();
    engine_->SetErrorLogSetting(log_.c_str());
    engine_->SetSourceDir(GStr(source_));
  }
  void TearDown() override { engine_.reset(); }

  // Writes text as the page file path ("/public/x.zml").
  void WritePage(const std::string& path, const std::string& text) { WriteFile(source_ + path, text); }
  // Serves path with the query to server, as asked by the client at
  // remote; gives what the server received.
  std::string Serve(EcbHost& server, const std::string& path, const std::string& query = std::string(),
                    const std::string& remote = "127.0.0.1") {
    server.SetRequest("GET", path.c_str(), query.c_str());
    server.SetVariable("REMOTE_ADDR", remote.c_str());
    engine_->ProcessRequest(server.Block());
    return server.Written();
  }
  static std::string StatusLine(const std::string& written) { return written.substr(0, written.find("\r\n")); }
  static std::string Body(const std::string& written) {
    const size_t end = written.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : written.substr(end + 4);
  }

  TempDir dir_{"fennor_served_"};
  std::string source_ = dir_ / "src";
  std::string log_ = dir_ / "error.log";
  refptr<GGlobal> engine_;
};

}  // namespace testing_support

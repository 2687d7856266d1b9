// ServedApp: a started engine that serves an application folder of its
// own through its real entry (ProcessRequest over a scripted server), with
// its settings and application parameters in a registry file the helper
// writes. Tests and benchmarks write page files, send requests and read
// the answers apart.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/host/global.h"
#include "common/request/session.h"
#include "platform/clock.h"
#include "tests/reg_lines.h"
#include "tests/request/ecb_host.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace testing_support {

// One request as the client sends it.
struct ClientRequest {
  std::string method = "GET";
  std::string path;
  std::string query;
  // Raw header lines, each ending in "\r\n".
  std::string headers;
  std::string body;
  std::string content_type;
  // Server variables besides REMOTE_ADDR (127.0.0.1).
  std::vector<std::pair<std::string, std::string>> variables;
};

// What the server received, read apart.
struct ServerAnswer {
  std::string written;
  std::string status;  // the status line without "HTTP/1.1 "
  std::string body;
  // The value of the first header of that name (exact case), "" when none.
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t head_end = written.find("\r\n\r\n");
    const size_t at = written.find(key);
    if (at == std::string::npos || at > head_end) return "";
    const size_t start = at + key.size();
    return written.substr(start, written.find("\r\n", start) - start);
  }
  bool HasHeader(const std::string& name) const {
    const size_t at = written.find("\r\n" + name + ": ");
    return at != std::string::npos && at < written.find("\r\n\r\n");
  }
};

class ServedApp {
 public:
  // The engine's module name, and with it its registry key.
  static constexpr const char* kModule = "served";

  // An engine on a new application folder with these application
  // parameters (name, text value); not started.
  explicit ServedApp(const std::vector<std::pair<std::string, std::string>>& params = {})
      : source_(dir_ / "app") {
    std::filesystem::create_directories(source_);
    const std::string key = std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\") + kModule;
    std::string text = "Windows Registry Editor Version 5.00\n\n" + key + "]\n" +
                       Text("error log", dir_ / "error.log") + Text("source directory", source_) + "\n" + key +
                       "\\Param]\n";
    // Every test request comes from 127.0.0.1: errors must not make it an
    // abuser.
    text += Text("server_abuse_limit", "1000/60");
    for (const auto& [name, value] : params) text += Text(name, value);
    const std::string registry = dir_ / "registry.reg";
    WriteFile(registry, text + "\n");
    registry_ = std::make_unique<ScopedEnv>("FENNOR_REGISTRY", registry);
    engine_ = new GGlobal(nullptr, kModule);
  }
  ~ServedApp() {
    engine_.reset();
    if (clock_ != 0) platform::ClearNowForTest();
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  // Starts the engine; false with the failure text in failure.
  bool Start(std::string* failure) {
    if (engine_->Init()) return true;
    *failure = engine_->GetFailureText().c_str();
    return false;
  }

  // Writes text as the application file name ("/dir/page.zml").
  void Write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = source_ + name;
    std::filesystem::create_directories(path.parent_path());
    WriteFile(path, text);
  }

  ServerAnswer Send(const ClientRequest& request) {
    EcbHost server;
    return Send(server, request);
  }
  ServerAnswer Send(EcbHost& server, const ClientRequest& request) {
    server.SetRequest(request.method.c_str(), request.path.c_str(), request.query.c_str());
    server.SetVariable("REMOTE_ADDR", "127.0.0.1");
    server.SetVariable("ALL_RAW", cookie_ + request.headers);
    for (const auto& [name, value] : request.variables) server.SetVariable(name, value);
    if (!request.body.empty()) server.SetBody(request.body, static_cast<uint32_t>(request.body.size()));
    if (!request.content_type.empty()) server.SetContentType(request.content_type);
    engine_->ProcessRequest(server.Block());
    ServerAnswer answer;
    answer.written = server.Written();
    const std::string line = answer.written.substr(0, answer.written.find("\r\n"));
    answer.status = line.substr(line.find(' ') + 1);
    const size_t head_end = answer.written.find("\r\n\r\n");
    if (head_end != std::string::npos) answer.body = answer.written.substr(head_end + 4);
    return answer;
  }
  // A GET of path with query.
  ServerAnswer Get(const std::string& path, const std::string& query = "", const std::string& headers = "") {
    ClientRequest request;
    request.path = path;
    request.query = query;
    request.headers = headers;
    return Send(request);
  }

  // Makes a session of the engine and sends its cookie with every later
  // request: a user who counts as logged in.
  refptr<GSession> LogIn(int32_t timeout = 0) {
    refptr<GSession> session = engine_->GetSessionManager()->Create(nullptr, timeout);
    cookie_ = std::string("Cookie: SESSION=") + session->GetId().c_str() + session->GetToken().c_str() + "\r\n";
    return session;
  }

  GGlobal& Engine() { return *engine_; }
  // Moves the clock (the system's as the engine reads it, fixed from then
  // on) by seconds; past the next poll of the files, a changed or removed
  // file is seen at the next use.
  void PassSeconds(int64_t seconds) {
    if (clock_ == 0) clock_ = platform::NowSeconds();
    clock_ += seconds;
    platform::SetNowForTest(clock_ * 1000);
    engine_->SetNow(clock_);
  }
  void PassPollInterval() { PassSeconds(GCacheObj::kPollSeconds + 1); }
  const std::string& Source() const { return source_; }
  std::string ErrorLog() const { return ReadFile(dir_ / "error.log"); }

 private:
  TempDir dir_{"fennor_served_"};
  std::string source_;
  std::unique_ptr<ScopedEnv> registry_;
  refptr<GGlobal> engine_;
  std::string cookie_;
  int64_t clock_ = 0;  // the fixed clock, 0 while the real one runs
};

}  // namespace testing_support

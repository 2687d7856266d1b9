// The engine of the request and session built-in tests: a live engine with
// the scripted request-layer engine in front of it (its session manager and
// serial counter), a request over a scripted control block that the calling
// thread serves, and "$"-expressions evaluated over the real built-ins in
// that request ("<type>: <text>", or "<code>: <message>" for an error).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "tests/request/request_fixture.h"
#include "tools/zeval_session.h"

namespace testing_support {

// What a request brings: its request line, raw headers, body and content
// type (the whole body comes with the block).
struct RequestInput {
  std::string method;
  std::string query;
  std::string headers;
  std::string content_type;
  std::string body;
};

// A GET request of that query and raw headers.
inline RequestInput GetInput(const std::string& query, const std::string& headers = std::string()) {
  return RequestInput{"GET", query, headers, std::string(), std::string()};
}
// A request of that method, query, content type and body.
inline RequestInput PostInput(const std::string& method, const std::string& query, const std::string& type,
                              const std::string& body) {
  return RequestInput{method, query, std::string(), type, body};
}

class RequestFuncTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    funcs_ = std::make_unique<ZEvalHost>();
    session_ = std::make_unique<ZEvalSession>();
  }

  void TearDown() override {
    session_.reset();
    request_ = nullptr;
    server_.reset();
    funcs_.reset();
    RequestTest::TearDown();
  }

  // Makes a new request of input the one the thread serves.
  GHttpRequest& Serve(const RequestInput& input = GetInput(std::string())) {
    server_ = std::make_unique<EcbHost>(engine_.get());
    server_->SetRequest(input.method.c_str(), "/page.zml", input.query.c_str());
    server_->SetContentType(input.content_type);
    server_->SetBody(input.body, static_cast<uint32_t>(input.body.size()));
    request_ = MakeWithHeaders(*server_, input.headers);
    request_->PushScope(new GScope("page", "", false, false));
    GThread::Current(true)->SetRequest(request_.get());
    return *request_;
  }

  // The first line of the outcome of text in the served request.
  std::string Eval(const std::string& text) {
    const GStr outcome = session_->Evaluate(text.c_str());
    const std::string whole = outcome.c_str();
    return whole.substr(0, whole.find('\n'));
  }

  // What the client received once the response is closed.
  std::string Answer() {
    request_->Close(false, false);
    return server_->Written();
  }

  std::unique_ptr<ZEvalHost> funcs_;
  std::unique_ptr<ZEvalSession> session_;
  std::unique_ptr<EcbHost> server_;
  refptr<GHttpRequest> request_;
};

}  // namespace testing_support

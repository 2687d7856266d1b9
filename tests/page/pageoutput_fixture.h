// A prepared page generated for a test request: the request without client
// accepts or refuses the errors offered to it and counts them; its top scope
// "page" holds a few values.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/host/thread.h"
#include "common/page/pagetree.h"
#include "common/page/scope.h"
#include "common/page/ztags.h"
#include "common/request/httpreq.h"
#include "tests/base/engine_fixture.h"
#include "tests/gstr_print.h"
#include "tests/page/request_fixture.h"
#include "tests/temp_dir.h"

namespace testing_support {

// A request without client whose error handling accepts or refuses what it
// is offered, and counts the offers.
class TestRequest : public GHttpRequest {
 public:
  TestRequest() : GHttpRequest(GThread::Current(true), true) {}
  bool HandleError(GFatalExc*, GPagePart*) override {
    ++offered;
    return accept;
  }
  bool accept = false;
  int offered = 0;
};

class PageOutputTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    static const bool added = [] {
      ZTag::AddClass("zbody", [](GPagePart* parent) -> ZTag* { return new ZTag(parent); });
      return true;
    }();
    (void)added;
    request_ = new TestRequest();
    scope_ = new GScope("page", "", false, false);
    request_->PushScope(scope_.get());
    GThread::Current(true)->SetRequest(request_.get());
    scope_->SetVar("name", ZenItem::String("Ann").get());
    scope_->SetVar("empty", ZenItem::String("").get());
    scope_->SetVar("tag", ZenItem::String("<b>").get());
    refptr<ZenItem> marked = ZenItem::String("<i>");
    marked->Escape(0);
    scope_->SetVar("marked", marked.get());
  }

  void TearDown() override {
    GThread::Current(true)->SetRequest(nullptr);
    EngineTest::TearDown();
  }

  // Parses and prepares text as page.zml.
  std::unique_ptr<GPageTree> Prepared(const std::string& text) {
    testing_support::WriteFile(dir_ / "page.zml", text);
    auto tree = std::make_unique<GPageTree>(GStr((dir_ / "page.zml").c_str()));
    std::FILE* file = std::fopen((dir_ / "page.zml").c_str(), "rb");
    EXPECT_NE(file, nullptr);
    tree->SetSource(file);
    try {
      tree->Parse();
      tree->Prepare();
    } catch (...) {
      std::fclose(file);
      throw;
    }
    std::fclose(file);
    return tree;
  }

  // The output of text generated for the request.
  std::string Output(const std::string& text) {
    auto tree = Prepared(text);
    const size_t before = request_->GetOutput().GetLength();
    tree->Run(*request_);
    return std::string(request_->GetOutput().c_str() + before);
  }

  testing_support::TempDir dir_{"fennor_output_"};
  refptr<TestRequest> request_;
  refptr<GScope> scope_;
};

}  // namespace testing_support

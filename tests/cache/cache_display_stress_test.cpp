// The object page against a rebuild: one thread writes the page of an
// object again and again while another rebuilds it, storing in turn a
// not-found error and a database error and adding ETags, so the page reads
// what the rebuild replaces and frees.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/request/httpreq.h"
#include "tests/cache/cache_fixture.h"

namespace {

// A kind whose build stores the next exception in turn.
class FailingObj : public GCacheObj {
 public:
  using GCacheObj::GCacheObj;
  void Flush() override {
    GCacheObj::Flush();
    const int turn = turns_++;
    AddETag(GStr::Printf("\"%d\"", turn % 7));
    if (turn % 2 == 0) {
      SetException(new GFatalExc(new GErrMsg('H', 15), false));
      return;
    }
    GDBErrorInfo info;
    info.operation = "SQLExecDirect";
    info.last_sql = GStr::Printf("SELECT %d", turn);
    SetException(new GSQLExc(info, new GErrMsg('D', 35)));
  }
  static GCacheObj* Make(const char* name, const char*) { return new FailingObj(name, nullptr); }

 private:
  int turns_ = 0;
};

class CacheDisplayStressTest : public CacheTest {};

TEST_F(CacheDisplayStressTest, PageWhileRebuilding) {
  constexpr int kPages = 300;
  refptr<GCacheObj> obj = Get("/busy.zml", FailingObj::Make);
  Get("/user.zml")->Uses("/busy.zml", nullptr, FailingObj::Make);
  std::atomic<bool> done{false};
  std::thread rebuilder([&] {
    GThread::Current(true);
    while (!done.load()) {
      obj->SetDirty(true, false);
      obj->Refresh();
    }
  });
  int with_exception = 0;
  for (int i = 0; i < kPages; ++i) {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    obj->Display(request.get(), 0);
    const GStr output = request->GetOutput();
    const std::string_view page = output.view();
    ASSERT_NE(page.find("/user.zml</a>"), std::string_view::npos);
    ASSERT_NE(page.find("Reload object now!"), std::string_view::npos);
    if (page.find("--END--") != std::string_view::npos) ++with_exception;
  }
  done.store(true);
  rebuilder.join();
  EXPECT_GT(with_exception, 0);
}

}  // namespace

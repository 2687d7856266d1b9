// A request of its own for the calling thread, with one scope on its stack,
// for the tests of scopes and value operations; and small readers of values
// and attached errors.
#pragma once

#include <gtest/gtest.h>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "tests/gstr_print.h"

namespace testing_support {

// Makes a fresh request the thread's current one for its lifetime and pushes
// a top scope named "page" (strict as asked).
class RequestScope {
 public:
  explicit RequestScope(bool strict)
      : thread_(GThread::Current(true)), request_(new GHttpRequest(thread_, true)), top_(new GScope("page", "", strict, false)) {
    thread_->SetRequest(request_.get());
    request_->PushScope(top_.get());
  }
  ~RequestScope() { thread_->SetRequest(nullptr); }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  GHttpRequest& Request() { return *request_; }
  GScope& Top() { return *top_; }

 private:
  GThread* thread_;
  refptr<GHttpRequest> request_;
  refptr<GScope> top_;
};

// The "errmsg" of the error attached to a handle ("" without an error), or
// its code when it carries another message.
inline GStr AttachedError(const ZenItem& item) {
  const GErrMsg* error = item.GetError();
  if (!error) return GStr();
  refptr<ZenItem> text = error->GetParam("errmsg");
  return text ? text->GetCStr() : error->GetCode();
}

// The code of a GFatalExc* raised by action ("" when nothing was raised).
template <class F>
GStr RaisedCode(F&& action) {
  try {
    action();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return e->GetMessage()->GetCode();
  }
  return GStr();
}

}  // namespace testing_support

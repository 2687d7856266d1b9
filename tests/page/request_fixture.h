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
#include "tools/zeval_session.h"

namespace testing_support {

// A fresh request the thread serves for its lifetime, with a top scope
// named "page" (strict as asked).
using RequestScope = ZEvalSession;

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

// What a call raised, as one comparable text: the coded error's code, its
// "file" parameter and its detail ("C005 file=/a.wad: detail"), or "none"
// when the call returned.
#pragma once

#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"

namespace testing_support {

template <class F>
std::string RaisedError(F&& call) {
  try {
    call();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    GErrMsg* message = e->GetMessage();
    const refptr<ZenItem> file = message->GetParam("file");
    return std::string(message->GetCode().c_str()) + " file=" + (file ? file->GetCStr().c_str() : "") + ": " +
           message->GetDetails().c_str();
  }
  return "none";
}

}  // namespace testing_support

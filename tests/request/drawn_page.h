// Pages drawn straight by the engine's page functions in tests: a request of
// the calling thread for a URL under the script "/app", with the query as
// its input scope while the page is drawn.
#pragma once

#include <string>

#include "common/base/refptr.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"

namespace testing_support {

// Makes the request, calls draw(request) with the input scope pushed and
// hands the request back for its status, headers and output.
template <class Draw>
refptr<GHttpRequest> DrawPage(const std::string& url, const std::string& query, Draw draw) {
  refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  request->SetScriptName("/app");
  request->SetUrl(url.c_str());
  const refptr<GScope> input = new GScope("input", GStr(), false, false);
  const GScopePusher pushed(request.get(), input.get());
  request->ParseQuery(input.get(), query.c_str());
  draw(*request);
  return request;
}

}  // namespace testing_support

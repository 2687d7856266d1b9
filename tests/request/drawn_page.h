// Pages drawn straight by the engine's page functions in tests: a request of
// the calling thread for a URL under the script "/app", with the query as
// its input scope while the page is drawn; or a POST of a form by a session
// of its own, with or without the session's form token.
#pragma once

#include <string>

#include "common/base/refptr.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"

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

// DrawPage for a POST of the form fields (also the input scope) by a
// session of its own, whose form token the body carries when with_token.
template <class Draw>
refptr<GHttpRequest> DrawPostedPage(const std::string& url, const std::string& fields, bool with_token, Draw draw) {
  return DrawPage(url, fields, [&](GHttpRequest& request) {
    const refptr<GSession> session = new GSession("postedsession01", "token", nullptr, 0);
    request.SetSession(session.get(), false);
    request.SetMethod("POST");
    request.SetContentType("application/x-www-form-urlencoded");
    request.SetPostData(with_token ? fields + "&form_token=" + session->GetFormToken().c_str() : fields);
    draw(request);
  });
}

}  // namespace testing_support

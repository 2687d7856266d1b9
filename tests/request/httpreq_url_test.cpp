// The request's script name and URLs: the application parameter
// "request_script" wins over the web server's script name, and the query
// joins the URL only when asked for and present.
#include <gtest/gtest.h>

#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/gstr_print.h"

namespace {

TEST(HttpRequestUrl, ScriptNameAndUrls) {
  const struct {
    const char* script_param;  // null: unset
    const char* query;
    const char* url;
    const char* url_with_query;
  } cases[] = {
      {nullptr, "", "/app/sysinfo/cache.txt", "/app/sysinfo/cache.txt"},
      {nullptr, "object=x", "/app/sysinfo/cache.txt", "/app/sysinfo/cache.txt?object=x"},
      {"/other", "a=1&b=2", "/other/sysinfo/cache.txt", "/other/sysinfo/cache.txt?a=1&b=2"},
  };
  for (const auto& c : cases) {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    request->SetScriptName("/app");
    request->SetUrl("/sysinfo/cache.txt");
    request->SetQueryString(c.query);
    if (c.script_param) request->SetParam("request_script", ZenItem::String(c.script_param).get());
    EXPECT_EQ(request->GetURL(false), c.url) << c.query;
    EXPECT_EQ(request->GetURL(true), c.url_with_query) << c.query;
    EXPECT_EQ(request->GetUrl(), "/sysinfo/cache.txt");
  }
}

}  // namespace

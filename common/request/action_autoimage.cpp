// The auto-image view of the built-in action: a generated button, tab or
// box image drawn from the request's parameters and sent as PNG, with the
// caching headers that let a browser keep it until the program changes.
#include <cstdlib>
#include <string>

#include "common/base/datetime_parse.h"
#include "common/base/errorlog.h"
#include "common/base/md5.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/cache/profile.h"
#include "common/page/scope.h"
#include "common/request/action.h"
#include "common/request/bitmap.h"
#include "common/request/etagmatch.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"
#include "platform/charclass.h"

namespace {

// The modification time of every auto-image, parsed once.
int64_t AutoImageModified() {
  static const int64_t seconds = ParseHttpDate(AutoImageLastModified().c_str());
  return seconds;
}

// The integer value of the application parameter "expire_autoimages"; 0
// when unset.
long ExpireAutoImages(const GHttpRequest& request) {
  const refptr<ZenItem> value = request.GetParam("expire_autoimages");
  return value ? std::strtol(value->GetCStr().c_str(), nullptr, 10) : 0;
}

// The logged list of unknown parameter names stops after this many bytes.
constexpr size_t kUnknownNamesBytes = 256;

// Sets each parameter its variable names. Names that name none are passed
// over and logged in one line, cut (a client chooses them, and how many).
void ReadParameters(GScope& input, GBitMap& image) {
  std::string unknown;
  for (refptr<GVarNode> node = input.FirstVar(); node; node = input.NextVar()) {
    const refptr<ZenItem> value = node->GetItem() ? refptr<ZenItem>(node->GetItem()) : new ZenItem();
    if (image.SetParam(node->GetName(), *value)) continue;
    if (unknown.size() > kUnknownNamesBytes) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += node->GetName().view();
  }
  if (!unknown.empty()) {
    LogError("Unknown autoimage parameters: " + PrintableLogText(unknown, kUnknownNamesBytes));
  }
}

}  // namespace

void GAction::ViewAutoImage(GHttpRequest& request, const GStr& name, bool included) {
  GTraceScope trace(request.Tracer(), "GAction::ViewAutoImage",
                    nullptr);
  bool refresh = ExpireAutoImages(request) != 0;
  const int64_t modified = AutoImageModified();
  const GStr* if_modified_since = request.GetRequestHeader("If-Modified-Since");
  const GStr* cache_control = request.GetRequestHeader("Cache-Control");
  if (!cache_control) cache_control = request.GetRequestHeader("Pragma");
  if (cache_control && charclass::EqualsNoCase(cache_control->view(), "no-cache")) {
    trace.Printf("Browser refresh requested");
    refresh = true;
  } else if (if_modified_since && !included) {
    refresh = false;
    trace.Printf("Conditional GET, lastmod = '%s', autoimage modified '%s'", if_modified_since->c_str(),
                 AutoImageLastModified().c_str());
    if (ParseHttpDate(if_modified_since->c_str()) == modified) {
      request.HttpOK("304 Not Modified");
      GRequestHost* host = GRequestHost::Get();
      if (GProfile* profile = host ? host->GetEngineProfile() : nullptr) profile->AddHit();
      return;
    }
  }

  GBitMap image(&request);
  if (!name.IsEmpty()) image.Params().type = name.Mid(1);
  refptr<GScope> input = included ? request.FindScope("input") : nullptr;
  if (!input) {
    input = new GScope("input", GStr(), false, false);
    if (!included) request.ParseQuery(input.get(), request.GetQueryString());
  }
  GScopePusher pushed(&request, input.get());
  ReadParameters(*input, image);
  image.Create();

  const std::vector<unsigned char>& png = image.GetPng();
  GStr etag;
  if (!included) {
    etag = GStr::Printf("\"%s\"", GMD5(png.data(), static_cast<long>(png.size())).HexDigest());
    request.SetResponseHeader("ETag", etag);
  }
  const GStr* if_none_match = request.GetRequestHeader("If-None-Match");
  if (if_none_match && !etag.IsEmpty() && !refresh && !MatchIfNoneMatch(*if_none_match, etag).IsEmpty()) {
    request.SetResponseHeader("Last-Modified", AutoImageLastModified());
    request.SetResponseHeader("Expires", kKeptForGood);
    request.HttpOK("304 Not Modified");
    return;
  }
  request.SetResponseHeader("Content-Type", image.GetContentType());
  request.SetResponseHeader("Content-Length", GStr::Printf("%ld", static_cast<long>(png.size())));
  if (included || refresh) {
    request.ResponseHeaders().Remove("Last-Modified");
    request.SetResponseHeader("Expires", kExpiredDate);
    request.SetResponseHeader("Cache-Control", "public, max-age=0");
  } else {
    request.SetResponseHeader("Last-Modified", AutoImageLastModified());
    request.SetResponseHeader("Expires", kKeptForGood);
    request.SetResponseHeader("Cache-Control", "public");
  }
  request.HttpOK("200 OK", GStr(), true);
  request.Write(reinterpret_cast<const char*>(png.data()), static_cast<long>(png.size()));
  request.SetErrorLevel(0);
}

// The request's includes for the page language: a path or a page model run
// inside the page being generated, through a URL resource.
#include "common/request/httpreq.h"
#include "common/request/urlres.h"

void GHttpRequest::RunIncluded(const GStr& path, const GStr& arguments) {
  GUrlResource resource(*this, path, true, arguments.IsEmpty() ? nullptr : arguments.c_str());
  resource.Run();
}

void GHttpRequest::RunIncludedModel(GPageModel* model) {
  GUrlResource resource(*this, model, true, GStr());
  resource.Run();
}

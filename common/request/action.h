// GAction: what a request path becomes once the request is admitted: the
// handlers of unusual methods, the OPTIONS answer, the path check and the
// standard refusals; and the dispatcher of the "/sysinfo" pages with its
// access check. One object per engine, without state: any number of
// request threads use it at once.
#pragma once

#include "common/base/gstr.h"

class GHttpRequest;

// The engine's component definitions as the action sees them: the failure
// of their last build, and the application's handlers of request methods
// ("http_put", ...) by name.
class GComponentSource {
 public:
  // Raises again the exception the last build stored, if any.
  virtual void ThrowStored() = 0;
  // Whether a component of that name is defined.
  virtual bool FindComponent(const GStr& name) = 0;

 protected:
  ~GComponentSource() = default;
};

class GAction {
 public:
  virtual ~GAction() = default;

  // Dispatches the admitted request's path: a method other than GET, POST
  // and HEAD needs an application handler, else OPTIONS is answered and
  // every other method refused; a path with unacceptable characters or
  // relative components raises H025; an admitted path, which no resource
  // serves here, is answered as a request without a status ("500
  // Unexpected statuscode"). Returns whether a resource was served.
  virtual bool RunAction(GHttpRequest& request, const GStr& path);

  // "200 OK" with the Public and Allow headers, no body.
  void DoOptions(GHttpRequest& request, const GStr& path);
  // "403 Access Denied" and its page naming the path.
  void DenyAccess(GHttpRequest& request, const GStr& path);
  // "405 Method Not Allowed" and its page naming the method and the path.
  void DenyMethod(GHttpRequest& request, const GStr& path);
  // Raises H015 "Path not supported!" for the path; does not return.
  [[noreturn]] void NotFound(GHttpRequest& request, const GStr& path);

  // The "/sysinfo" pages: access by the sysinfo host list, the query as the
  // scope "input" while the page is made, then the page of the sub-path
  // (the overview for none); an unknown sub-path raises H015.
  void ViewSysinfo(GHttpRequest& request, const GStr& path);
};

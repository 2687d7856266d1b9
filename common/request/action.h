// GAction: what a request path becomes once the request is admitted: the
// handlers of unusual methods, the OPTIONS answer, the path check, the
// login and rights checks, serving through a URL resource and the standard
// refusals; and the dispatcher of the "/sysinfo" pages with its
// access check. One object per engine, without state: any number of
// request threads use it at once.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class ComponentNode;
class GHttpRequest;

// The engine's component definitions as the action sees them: the failure
// of their last build, and the application's handlers of request methods
// ("http_put", ...) by name.
class GComponentSource {
 public:
  // Raises again the exception the last build stored, if any.
  virtual void ThrowStored() = 0;
  // The component of that name (its "auth" text and its page), or null
  // when none is defined.
  virtual refptr<ComponentNode> FindComponent(const GStr& name) = 0;

 protected:
  ~GComponentSource() = default;
};

class GAction {
 public:
  virtual ~GAction() = default;

  // Dispatches the admitted request's path: a method other than GET, POST
  // and HEAD needs an application handler, else OPTIONS is answered and
  // every other method refused; a path with unacceptable characters or
  // relative components raises H025; a user who is not logged in is sent
  // to the login page (paths below "/public/" need no login, a handler's
  // "auth" decides for it), one without read or write rights on the path
  // is denied; the rest is served as a URL resource. Returns whether a
  // resource was served.
  virtual bool RunAction(GHttpRequest& request, const GStr& path);

  // "200 OK" with the Public and Allow headers, no body.
  void DoOptions(GHttpRequest& request, const GStr& path);
  // "403 Access Denied" and its page naming the path.
  void DenyAccess(GHttpRequest& request, const GStr& path);
  // "405 Method Not Allowed" and its page naming the method and the path.
  void DenyMethod(GHttpRequest& request, const GStr& path);
  // "302 Moved" to the application's login page, naming the method and
  // the URL-encoded path with its query as the target (and a session past
  // its own timeout).
  void RequestLogin(GHttpRequest& request, const GStr& path);
  // Serves the path as a URL resource: the method handler's page (null:
  // none) with the path as its path info, else the path itself. Returns
  // what the resource's run returns.
  bool ViewHtmlFile(GHttpRequest& request, ComponentNode* handler, const GStr& path);
  // Raises H015 "Path not supported!" for the path; does not return.
  [[noreturn]] void NotFound(GHttpRequest& request, const GStr& path);

  // The "/sysinfo" pages: access by the sysinfo host list, the query as the
  // scope "input" while the page is made, then the page of the sub-path
  // (the overview for none); an unknown sub-path raises H015.
  void ViewSysinfo(GHttpRequest& request, const GStr& path);
};

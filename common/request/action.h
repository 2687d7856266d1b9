// GAction: what a request path becomes once the request is admitted: the
// handlers of unusual methods, the OPTIONS answer, the path check, the
// login and rights checks, serving through a URL resource and the standard
// refusals; and the dispatcher of the "/sysinfo" pages with its access
// check, and the action's own pages there: restart, cache and logs. One
// object per engine, without state: any number of request threads use it
// at once.
#pragma once

#include <cstdint>
#include <cstdio>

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

  // Draws the auto-image that name (the path after "/autoimage": its text
  // after the first character is the image type) and the input variables
  // ask for, and sends it as PNG: the query's variables, or the request's
  // scope "input" when the image is included in a page. Unknown variables
  // are logged. A client that shows it holds the image (If-Modified-Since
  // equal to the program's time, or the image's ETag as a whole entry of
  // If-None-Match) gets "304 Not Modified" unless it asks for a fresh copy
  // ("no-cache", or the parameter "expire_autoimages"); the image is kept
  // by the client for good, except when included or refreshed.
  void ViewAutoImage(GHttpRequest& request, const GStr& name, bool included);

  // The "/sysinfo" pages: access by the sysinfo host list (or, where access
  // rights are kept, by the rights of the session's identity), the query
  // and the fields of a form body as the scope "input" while the page is
  // made, then the page of the sub-path (the overview for none); an
  // unknown sub-path raises H015.
  void ViewSysinfo(GHttpRequest& request, const GStr& path);

  // The restart page, by the input variable "confirm" (any case), acting
  // only for a POST with the form's token (actionguard.h): otherwise the
  // confirmation form (a POST form with the token); with "true" a page that
  // says so, the response closed, and a restart asked of the engine; with
  // "exit" the same page, then the hosting program is asked to stop in
  // order.
  void ViewRestart(GHttpRequest& request);
  // The object cache: the page of the object the sub-path names after its
  // second "/" (or the input variable "object"), tried with and without its
  // first character, expired and rebuilt first with "flush=true"; a plain
  // "No such object in cache!" when there is none. Without a name, the
  // cache's list page (in the mode of "show"), after marking every object
  // changed with "flush=true".
  void ViewCache(GHttpRequest& request, const GStr& sub_path);
  // The log browser below "/log": the log directory's listing (sorted by
  // "sort": n name, s size, m modification time) or a plain-text window of
  // one file: its last "kbytes" kilobytes, or the lines from "date_from"
  // to "date_to", those matching the pattern "match" only. "request.log"
  // and "error.log" stand for the current month's logs. A name that climbs
  // out of the log directory is refused with H016; a missing one gives
  // H015 with the system's reason.
  void ViewLogFile(GHttpRequest& request, const GStr& sub_path);
};

// The offset of the first line of the open log file between low and high
// whose time stamp (an error-log or request-log line) is at or after the
// date text (with end, after the whole day when the text has no time of
// day; a time without a date is the last such moment before now), found by
// a binary search that reads a few hundred bytes per probe; low when the
// range is empty.
int64_t ParseLogTimeStamp(std::FILE* file, const GStr& date, int64_t low, int64_t high, bool end);

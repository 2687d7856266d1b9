// GScriptRequestLink: the COM face of a request for code that runs outside
// the page language (script engines, XSLT processors). The layer that
// knows COM makes it and registers its maker; the request makes it on
// first demand (GHttpRequest::GetScriptRequest), keeps it and deletes it
// when the request itself ends.
#pragma once

class GHttpRequest;

class GScriptRequestLink {
 public:
  // Makes the object of a request; the request owns the result.
  using Maker = GScriptRequestLink* (*)(GHttpRequest& request);
  // The registered maker, or null while none is.
  static Maker GetMaker();
  static void RegisterMaker(Maker maker);

  virtual ~GScriptRequestLink() = default;
};

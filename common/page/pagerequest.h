// GPageRequest: what page generation asks of the request it writes for
// (implemented by the engine's request): its scope stack and output, the
// condition flag of the conditional tags, the ignore-disconnection flag, the
// error level, the ETag switch, whether generation may go on, and its error
// handling.
#pragma once

#include "common/base/enginelink.h"

class GFatalExc;
class GPagePart;
class GScopeStack;

class GPageRequest {
 public:
  virtual GScopeStack& Scopes() = 0;
  virtual GRequestLink& Link() = 0;
  // Whether generation may go on: the clock is refreshed; not aborted, and
  // the client's disconnection is ignored or the client is still connected.
  virtual bool CanContinue() = 0;
  // Offers an error raised while part generated; true when the request
  // accepted it and generation may go on.
  virtual bool HandleError(GFatalExc* error, GPagePart* part) = 0;

  // The outcome of the last conditional tag, for the tag that follows it.
  bool GetCondition() const { return condition_; }
  void SetCondition(bool condition) { condition_ = condition; }
  bool GetIgnoreClientDisconnect() const { return ignore_client_disconnect_; }
  void SetIgnoreClientDisconnect(bool ignore) { ignore_client_disconnect_ = ignore; }
  int GetErrorLevel() const { return error_level_; }
  void SetErrorLevel(int level) { error_level_ = level; }
  // Whether the response gets an ETag computed over its body; a page that
  // asks for ETags switches it on when it runs as the request's own page.
  bool GetETagActive() const { return etag_active_; }
  void SetETagActive(bool active) { etag_active_ = active; }

 protected:
  ~GPageRequest() = default;

 private:
  bool condition_ = true;
  bool ignore_client_disconnect_ = false;
  int error_level_ = 0;
  bool etag_active_ = false;
};

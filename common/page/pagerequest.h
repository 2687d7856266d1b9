// GPageRequest: what page generation asks of the request it writes for
// (implemented by the engine's request): its scope stack and output, the
// condition flag of the conditional tags, the ignore-disconnection flag, the
// error level, the ETag switch, whether generation may go on, its error
// handling, the facts the request:: scope shows and the options a page sets
// through zpage.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/base/enginelink.h"
#include "common/base/gstr.h"

class GFatalExc;
class IdentityNode;
class GPageModel;
class GPagePart;
class GScopeStack;

class GPageRequest {
 public:
  virtual GScopeStack& Scopes() = 0;
  virtual GRequestLink& Link() = 0;
  // Whether generation may go on: the clock is refreshed; not aborted, and
  // the client's disconnection is ignored or the client is still connected.
  virtual bool CanContinue() = 0;
  // CanContinue for the parts of a lean loop pass (GPagePart::IsLean),
  // whose loop asks CanContinue every few passes: an abort or a failed
  // write counts at once; the clock and the server are left for the loop's
  // next full check.
  virtual bool CanContinueInPass() = 0;
  // Offers an error raised while part generated; true when the request
  // accepted it and generation may go on.
  virtual bool HandleError(GFatalExc* error, GPagePart* part) = 0;
  // Ends the output (what is buffered is sent; show_errors adds the error
  // list, aborted marks the response failed) and marks the request aborted.
  virtual void Abort(bool show_errors, bool aborted) = 0;
  // Serves the application path as a resource included in the page being
  // generated: a page runs in place with arguments (a query text; empty
  // for none) in its input scope; other kinds are served as includes.
  virtual void RunIncluded(const GStr& path, const GStr& arguments) = 0;
  // Runs model as a page included in the page being generated.
  virtual void RunIncludedModel(GPageModel* model) = 0;

  // The response status code (0 until a status is set).
  virtual int GetStatusCode() const = 0;
  // The name of the component or page being generated.
  virtual const GStr& GetGeneratorName() const = 0;
  // The part of the URL after the page's name (empty until the page is
  // served).
  virtual const GStr& GetPathInfoVar() const = 0;
  virtual const GStr& GetMethod() const = 0;
  virtual const GStr& GetContentType() const = 0;
  // The request body, read whole on first use (empty while it is parsed
  // as it arrives), sharing the request's one copy of the bytes; its
  // length and the bytes read of it, each reading the body first as
  // GetPostBody does, so that a page sees the same numbers whichever it
  // asks for first (while the body is parsed as it arrives: the announced
  // length and the bytes read so far).
  virtual GStr GetPostBody() = 0;
  virtual uint64_t GetPostBodyLength() = 0;
  virtual uint64_t GetPostBodyRead() = 0;
  // The request's number within its session (0 without one) and within the
  // engine.
  virtual uint32_t GetRequestNumber() const = 0;
  virtual uint32_t GetGlobalId() const = 0;
  // The effective rights letters of the request.
  virtual const GStr& GetRights() const = 0;
  // The logged-in identity, or null.
  virtual IdentityNode* GetIdentity() const = 0;
  virtual void SetLanguage(const GStr& language) = 0;
  // The charset of the response's content-type header.
  virtual const GStr& GetCharsetHeader() const = 0;
  virtual void SetCharsetHeader(const GStr& charset) = 0;
  // The tag written with the request's log row, and the milliseconds the
  // response's ETag computation may take.
  virtual void SetLogTag(const GStr& tag) = 0;
  virtual void SetETagTimeout(int32_t milliseconds) = 0;

  // The outcome of the last conditional tag, for the tag that follows it.
  bool GetCondition() const { return condition_; }
  void SetCondition(bool condition) { condition_ = condition; }
  // The housekeeping pass asks (through the client check) from its own
  // thread while the request's tags change it.
  bool GetIgnoreClientDisconnect() const { return ignore_client_disconnect_.load(std::memory_order_relaxed); }
  void SetIgnoreClientDisconnect(bool ignore) { ignore_client_disconnect_.store(ignore, std::memory_order_relaxed); }
  int GetErrorLevel() const { return error_level_; }
  void SetErrorLevel(int level) { error_level_ = level; }
  // Whether the response gets an ETag computed over its body; a page that
  // asks for ETags switches it on when it runs as the request's own page.
  // The response's write completions read it on the server's threads.
  bool GetETagActive() const { return etag_active_.load(); }
  void SetETagActive(bool active) { etag_active_.store(active); }

 protected:
  ~GPageRequest() = default;

 private:
  bool condition_ = true;
  std::atomic<bool> ignore_client_disconnect_{false};
  // Read by other threads that list the request.
  std::atomic<int> error_level_{0};
  std::atomic<bool> etag_active_{false};
};

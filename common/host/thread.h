// GThread: the engine context of one thread, found through the thread-local
// slot of its foundation part (GThreadState): the live exceptions, the last
// one's name and the tracer there, and here the request it serves.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/threadstate.h"

class GHttpRequest;

class GThread : public GThreadState {
 public:
  GThread();
  ~GThread() override;

  // The calling thread's engine context; with create false null when it has
  // none. A foundation-only context made before the engine started is taken
  // over by the new engine context.
  static GThread* Current(bool create);

  // The request the thread serves, or its own stand-alone internal request
  // (made once, without a client) when it serves none.
  GHttpRequest* GetRequest();
  void SetRequest(GHttpRequest* request);
  GRequestLink* GetRequestLink() override;

  // The current script position with the call-stack frames; empty while no
  // script runs on the thread.
  GStr GetCallStack(bool with_frames) const override;

 private:
  refptr<GHttpRequest> _request;
  refptr<GHttpRequest> _standalone_request;
};

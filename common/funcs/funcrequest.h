// What the request and session built-ins work on: the request the calling
// thread serves and the engine's session manager.
#pragma once

class GHttpRequest;
class GSessionManager;

// The request of the calling thread (an engine thread without one has its
// stand-alone internal request); a thread without an engine context fails
// the assertion "request != NULL" (W001).
GHttpRequest& FuncRequest();
// The engine's session manager; without an engine the assertion
// "sessions != NULL" (W001) fails.
GSessionManager& FuncSessions();

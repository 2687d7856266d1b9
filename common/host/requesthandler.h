// GRequestHandler: what serves the requests that enter the engine through
// GGlobal::ProcessRequest while the engine's own request object does not
// run them. The host (or a test) sets one on the engine object.
#pragma once

#include <cstdint>

#include "platform/isapi.h"

class GRequestHandler {
 public:
  virtual ~GRequestHandler() = default;

  // Runs one request synchronously on the calling thread through the
  // control block's callbacks and returns its extension status
  // (HSE_STATUS_SUCCESS, ...). The block stays valid until it returns.
  virtual uint32_t HandleRequest(platform::EXTENSION_CONTROL_BLOCK* block) = 0;
};

// The completion routine a request registers with the support call
// HSE_REQ_IO_COMPLETION, as the test servers keep it, and the report of an
// asynchronous write that finished.
#pragma once

#include <cstdint>

#include "platform/isapi.h"

namespace testing_support {

class IoCompletion {
 public:
  // Keeps the routine and its context when request registers them.
  void Take(uint32_t request, void* buffer, uint32_t* data_type) {
    if (request != platform::HSE_REQ_IO_COMPLETION) return;
    routine_ = reinterpret_cast<platform::PFN_HSE_IO_COMPLETION>(buffer);
    context_ = data_type;
  }
  // Answers a support call as a server whose client stays connected: keeps
  // the routine, tells that the client is connected, succeeds.
  bool AnswerConnected(uint32_t request, void* buffer, uint32_t* data_type) {
    if (request == platform::HSE_REQ_IS_CONNECTED) *static_cast<platform::ExtensionBool*>(buffer) = 1;
    Take(request, buffer, data_type);
    return true;
  }
  // Reports a write of bytes (with error) on block to the routine, if any.
  void Report(platform::EXTENSION_CONTROL_BLOCK* block, uint32_t bytes, uint32_t error) const {
    if (routine_) routine_(block, context_, bytes, error);
  }
  platform::PFN_HSE_IO_COMPLETION Routine() const { return routine_; }
  void* Context() const { return context_; }

 private:
  platform::PFN_HSE_IO_COMPLETION routine_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace testing_support

// Test helper: the description of the calling thread's error object, the
// text a failed call of a built-in COM class leaves for its caller.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/com_variant.h"

namespace testing_support {

// The description of the calling thread's error object ("" without one).
inline std::string LastErrorText() {
  platform::IErrorInfo* info = nullptr;
  if (platform::GetErrorInfo(&info) != platform::kOk) return {};
  platform::ComPtr<platform::IErrorInfo> held(info);
  std::u16string description;
  held->GetDescription(&description);
  return platform::Utf8FromBstr(description.data(), description.size());
}

}  // namespace testing_support

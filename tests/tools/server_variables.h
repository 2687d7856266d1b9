// How the test servers answer GetServerVariable from their table of
// variables: the value with its terminator when it fits, else false with
// error 122 and the size needed; an unknown name is false with error 1413.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace testing_support {

inline bool AnswerServerVariable(const std::map<std::string, std::string>& variables, const char* name, void* buffer,
                                 uint32_t* size) {
  const auto found = variables.find(name);
  if (found == variables.end()) {
    platform::SetLastError(platform::ERROR_INVALID_INDEX);
    return false;
  }
  const uint32_t needed = static_cast<uint32_t>(found->second.size() + 1);
  if (*size < needed) {
    *size = needed;
    platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buffer, found->second.c_str(), needed);
  *size = needed;
  return true;
}

}  // namespace testing_support

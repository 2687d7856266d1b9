// Lets GoogleTest print GStr values in failure messages, and gives tests
// their text as std::string.
#pragma once

#include <ostream>
#include <string>

#include "common/base/gstr.h"

inline void PrintTo(const GStr& text, std::ostream* out) { *out << '"' << text.view() << '"'; }

namespace testing_support {

// The text of a GStr, every byte of it.
inline std::string Str(const GStr& text) { return std::string(text.view()); }

}  // namespace testing_support

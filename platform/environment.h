// Environment strings: the expansion of %NAME% references that expandable
// registry values (REG_EXPAND_SZ) hold.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value of an environment variable, "" when it is not set.
std::string EnvironmentValue(const char* name);

// Replaces each %NAME% by the environment variable of that name (found
// without regard to case); unknown names, "%%" and a lone "%" stay as they
// are. The "%" that closes an unknown name may open the next one.
std::string ExpandEnvironmentText(std::string_view text);

// ExpandEnvironmentText into a buffer of size bytes (cut short and always
// NUL-terminated when size > 0); returns the size the whole result needs
// with its NUL.
unsigned ExpandEnvironmentStrings(const char* source, char* destination, unsigned size);

}  // namespace platform

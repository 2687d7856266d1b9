// Lets GoogleTest print GStr values in failure messages.
#pragma once

#include <ostream>

#include "common/base/gstr.h"

inline void PrintTo(const GStr& text, std::ostream* out) { *out << '"' << text.view() << '"'; }

// The program's names, versions and the usage text of its command line.
#pragma once

#include <cstdio>

#include "common/base/engineversion.h"
#include "service/version.h"

inline constexpr const char kProductName[] = "Fennor";
inline constexpr const char kDefaultServiceName[] = "Fennor";

// Writes the usage text (with the build date) to out.
void print_usage(std::FILE* out);

// Appending a part of one text to another: how mail messages and page tags
// assemble their texts piece by piece without intermediate copies.
#pragma once

#include <cstddef>

#include "common/base/gstr.h"

// Appends to target the part of source that starts at the 0-based offset:
// to the source's end for a negative length, else at most length bytes.
// Nothing for an offset at or past the end; target keeps what it held.
void AssignSubstring(GStr& target, const GStr& source, size_t offset, long length);

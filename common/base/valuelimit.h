// The size limit of values in force: kMaxValueBytes (zendata.h) unless a
// test has lowered it for the process, so that the values its cases build
// past the limit take a few MiB rather than 256.
#pragma once

#include <cstddef>

// The most bytes a value that an operator or a built-in builds may take
// now; CheckValueBytes and RaiseValueTooLarge check and name it.
size_t MaxValueBytes();

// Sets the limit in force for the whole process; kMaxValueBytes puts the
// product's limit back. For tests only.
void SetMaxValueBytesForTest(size_t bytes);

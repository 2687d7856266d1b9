// Random bytes straight from the operating system's generator (getrandom),
// for secrets that must not depend on any other value the engine draws.
#pragma once

#include <cstddef>

namespace platform {

// Fills length bytes of buffer; false with the last error set when the
// system gives none.
bool SystemRandom(void* buffer, size_t length);

}  // namespace platform

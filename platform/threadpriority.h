// The scheduling priority of the calling thread (in place of the system's
// thread priorities): a niceness raised by an increment.
#pragma once

namespace platform {

// Raises the calling thread's niceness by increment (a lower priority);
// false with the last error set when the system refuses.
bool LowerThreadPriority(int increment);

// The calling thread's niceness.
int ThreadNiceness();

}  // namespace platform

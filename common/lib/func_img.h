// The image built-ins' test seam: how long img::create and gd::createimage
// wait for the image lock.
#pragma once

#include <cstdint>

// Sets the wait for the image lock of the image built-ins (normally
// kImageLockTimeoutMs), so that a test of the time-out need not wait it out.
void SetImgLockWaitForTest(uint32_t milliseconds);

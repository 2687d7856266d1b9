// What every user of libgd shares: the process-wide image lock that
// serialises all use of libgd and FreeType (the generated button images of
// the request layer and the image built-ins), a gd image owned by a smart
// pointer, writing an image as PNG into memory, and raising a libgd failure
// as the coded error W018.
#pragma once

#include <gd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/locks.h"

// How long a user of libgd waits for the image lock.
constexpr uint32_t kImageLockTimeoutMs = 5000;

// The one image mutex of the process (unnamed, recursive, thread-owned);
// made on first use and kept until the process ends.
const GSync& ImageMutex();

// A scoped hold of the image mutex. The wait lasts at most timeout_ms; when
// it runs out the constructor raises W002 ("Mutex timeout") with the
// location source_file:line and holds nothing. The mutex is released when
// the hold ends, on every path.
class GImageLock {
 public:
  GImageLock(const char* source_file, int line, uint32_t timeout_ms = kImageLockTimeoutMs);

  GImageLock(const GImageLock&) = delete;
  GImageLock& operator=(const GImageLock&) = delete;

 private:
  GMutex::GLock hold_;
};

// Destroys a gd image.
struct GdImageFree {
  void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
// A gd image owned by its holder (null: none).
using GdImage = std::unique_ptr<gdImage, GdImageFree>;

// Writes image as PNG (gdImagePngToSink) through GdSinkWrite into a buffer
// of 4096-byte blocks and returns the bytes as one block. libgd reports no
// failure of its own here: a failed encoding gives fewer bytes, or none.
// Call it with the image lock held.
std::vector<unsigned char> GdImageToPngMemory(gdImagePtr image);

// libgd's sink callback: appends count bytes to the GDataBuffer that
// context points to and returns count (0 for a count below 1).
int GdSinkWrite(void* context, const char* bytes, int count);

// Raises W018 ("Error in GD-function $gdfunc") as a logged engine error
// with "gdfunc" = function, "error" = the error text libgd gave and
// "location" = source_file:line.
[[noreturn]] void RaiseGdError(const char* function, const char* error, const char* source_file, int line);

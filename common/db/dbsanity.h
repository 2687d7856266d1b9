// GSanityCopy: the self-check of a long-lived database object (contexts and
// tables). The object keeps a block of its members laid out without padding;
// after every change it saves two 16-bit checksums (one over the block's raw
// bytes, one over the contents of its texts and lists, which the object
// computes) and a byte copy of the block. Before use it compares them, and a
// difference is reported as memory corruption: an unrecoverable error of the
// engine and W012.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/base/gstr.h"

class GSanityCopy {
 public:
  // Failures of Check, in the order they are tested.
  enum Failure { kIntact = 0, kBytesHash = 1, kContentHash = 2, kBackupDiffers = 3 };
  // Which failure Check names when several apply: the first one tested, or
  // (for the page language's objects) a block that differs from its copy
  // before either checksum.
  enum Precedence { kFirstTested, kBackupFirst };

  // A copy for blocks of size bytes; nothing saved yet.
  explicit GSanityCopy(size_t size, Precedence precedence = kFirstTested);
  GSanityCopy(const GSanityCopy&) = delete;
  GSanityCopy& operator=(const GSanityCopy&) = delete;

  // Recomputes both checksums and copies the block's bytes.
  void Save(const void* block, uint16_t content_hash);
  // Compares the block with the saved checksums and copy.
  Failure Check(const void* block, uint16_t content_hash) const;

  // Checks the block and reports a difference as memory corruption: traces
  // under scope_name, writes the location "in <what> at address <object>"
  // (when only the contents or the copy differ "in members of <what> ...";
  // a difference of the raw bytes of an object with an owner adds the
  // context it seems to belong to; a thread running a script line of a
  // request adds that line and the request's URL), the dumps of the block
  // and (except for a content difference) of the copy and the thread's
  // trace stack to the engine's unrecoverable-error report, and throws W012
  // (GFatalExc*).
  void Verify(const char* scope_name, const char* what, const void* object, const char* owner, const void* block,
              uint16_t content_hash) const;

 private:
  size_t size_;
  Precedence precedence_;
  uint16_t bytes_hash_ = 0;
  uint16_t content_hash_ = 0;
  std::unique_ptr<unsigned char[]> backup_;
};

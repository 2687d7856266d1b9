// The self-check of database contexts and tables.
#include "common/db/dbsanity.h"

#include <cstring>

#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/base/enginelink.h"
#include "common/base/threadstate.h"
#include "common/db/dbenv.h"
#include "common/db/dbthread.h"

namespace {

// Appends the line and URL the calling thread runs, when it runs a script
// line of a request.
void AppendScriptLine(GStr& location) {
  GThreadState* state = GThreadState::Current(false);
  // The cast of a null state gives null, so the test of thread below also covers a calling thread
  // without a state, and state can be used after it.
  auto* thread = dynamic_cast<GDBThreadLink*>(state);
  if (!thread || thread->GetLine() < 0) return;
  if (GRequestLink* request = state->GetRequestLink()) {
    location.AppendFormat("\n\twhile processing line %d for URL %s", thread->GetLine(), request->GetUrl().c_str());
  }
}

}  // namespace

// The copy starts as zeros and both checksums as 0, so Save has to run before the first Check for
// the comparison to mean anything.
GSanityCopy::GSanityCopy(size_t size, Precedence precedence)
    : size_(size), precedence_(precedence), backup_(new unsigned char[size]()) {}

void GSanityCopy::Save(const void* block, uint16_t content_hash) {
  bytes_hash_ = HashBytes(block, size_);
  content_hash_ = content_hash;
  std::memcpy(backup_.get(), block, size_);
}

GSanityCopy::Failure GSanityCopy::Check(const void* block, uint16_t content_hash) const {
  // With kBackupFirst a changed byte gives kBackupDiffers (3) here; with kFirstTested the same
  // change normally gives kBytesHash (1) below.
  if (precedence_ == kBackupFirst && std::memcmp(block, backup_.get(), size_) != 0) return kBackupDiffers;
  if (HashBytes(block, size_) != bytes_hash_) return kBytesHash;
  if (content_hash != content_hash_) return kContentHash;
  // Reached with matching checksums, this finds changed bytes whose 16-bit checksum happens to
  // equal the saved one; after kBackupFirst it repeats a comparison already passed.
  if (std::memcmp(block, backup_.get(), size_) != 0) return kBackupDiffers;
  return kIntact;
}

void GSanityCopy::Verify(const char* scope_name, const char* what, const void* object, const char* owner,
                         const void* block, uint16_t content_hash) const {
  const Failure failure = Check(block, content_hash);
  if (failure == kIntact) return;
  GTracer* tracer = DBTracer();
  GTraceScope trace(tracer, scope_name, "fail=%d", static_cast<int>(failure));
  // Only kBytesHash drops "members of" and names the owner, so under kBackupFirst changed bytes
  // are reported as a difference in the members.
  const bool bytes = failure == kBytesHash;
  GStr location = GStr::Printf("in %s%s at address %p", bytes ? "" : "members of ", what, object);
  if (bytes && owner) location.AppendFormat("\n\twhich seems to belong to the context '%s'", owner);
  AppendScriptLine(location);
  const GStr memdump = HexDump(block, size_);
  // The trace gets at most 900 characters of the dump, while the report below takes all of it.
  trace.Printf("Memory dump of object:\n%.900s", memdump.c_str());
  GStr report = "Memory corruption detected " + location + "\nMemory dump of object:\n" + memdump;
  GStr membackup = "(identical)";
  // A content failure means the byte checksum matched, so the copy is not dumped and membackup
  // stays "(identical)".
  if (failure != kContentHash) {
    membackup = HexDump(backup_.get(), size_);
    trace.Printf("Expected memory dump (from backup):\n%.900s", membackup.c_str());
    report += "Expected memory dump (from backup):\n" + membackup;
  }
  if (tracer) report += tracer->DumpStack();
  ThrowMemoryCorruption(report, location, memdump, membackup);
}

// The Duktape heap with the counting allocator and the time-out check.
#include "platform/duktape/dukheap.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace platform {
namespace {

// Each block starts with its size, so that a reallocation and a release
// know how many bytes they give back. The header keeps the alignment of
// malloc.
constexpr size_t kDukBlockHeader = alignof(std::max_align_t);

// How many allocations of a run pass between two looks at the clock and the
// stop request: the instruction counter alone misses a loop whose time goes
// into long native calls (joins, sorts, regular expressions), but those
// allocate.
constexpr unsigned kDukAllocationsPerCheck = 256;

size_t DukBlockSize(void* block) {
  size_t size = 0;
  std::memcpy(&size, static_cast<char*>(block) - kDukBlockHeader, sizeof(size));
  return size;
}

// A fatal error of Duktape: one outside every protected call, which the
// engine never makes; ending the process is all that is left.
void DukFatal(void*, const char* message) {
  (void)message;
  std::abort();
}

}  // namespace

bool DukHeap::RefuseDuringRun() {
  if (run_depth_ == 0) return false;
  if (++allocations_ % kDukAllocationsPerCheck == 0) CheckTimeout();
  return tripped_;
}

void* DukHeap::Allocate(void* context, duk_size_t size) {
  auto* heap = static_cast<DukHeap*>(context);
  if (heap->RefuseDuringRun()) return nullptr;
  if (heap->limit_ && (size > heap->limit_ || heap->used_ > heap->limit_ - size)) return nullptr;
  char* raw = static_cast<char*>(std::malloc(size + kDukBlockHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof(size));
  heap->used_ += size;
  return raw + kDukBlockHeader;
}

void* DukHeap::Reallocate(void* context, void* block, duk_size_t size) {
  if (!block) return Allocate(context, size);
  auto* heap = static_cast<DukHeap*>(context);
  const size_t old_size = DukBlockSize(block);
  if (size > old_size && heap->RefuseDuringRun()) return nullptr;
  if (size > old_size && heap->limit_ &&
      (size - old_size > heap->limit_ || heap->used_ > heap->limit_ - (size - old_size))) {
    return nullptr;
  }
  char* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - kDukBlockHeader, size + kDukBlockHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof(size));
  heap->used_ = heap->used_ - old_size + size;
  return raw + kDukBlockHeader;
}

void DukHeap::Free(void* context, void* block) {
  if (!block) return;
  static_cast<DukHeap*>(context)->used_ -= DukBlockSize(block);
  std::free(static_cast<char*>(block) - kDukBlockHeader);
}

DukHeap::DukHeap() {
  ctx_ = duk_create_heap(&DukHeap::Allocate, &DukHeap::Reallocate, &DukHeap::Free, this, &DukFatal);
  if (!ctx_) throw std::bad_alloc();
}

DukHeap::~DukHeap() { duk_destroy_heap(ctx_); }

DukHeap* DukHeap::Of(duk_context* ctx) {
  duk_memory_functions functions;
  duk_get_memory_functions(ctx, &functions);
  return static_cast<DukHeap*>(functions.udata);
}

void DukHeap::SetLimits(const ScriptLimits& limits) {
  limit_ = limits.heap_bytes;
  time_ms_ = limits.time_ms;
  stop_ = limits.stop;
}

void DukHeap::BeginRun() {
  tripped_ = false;
  if (time_ms_) deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(time_ms_);
}

bool DukHeap::CheckTimeout() {
  if (tripped_) return true;
  if ((time_ms_ && std::chrono::steady_clock::now() >= deadline_) || (stop_ && stop_())) tripped_ = true;
  return tripped_;
}

}  // namespace platform

// Duktape's execution time-out check (DUK_USE_EXEC_TIMEOUT_CHECK): the heap's
// user data is its DukHeap, or null for a heap made without one.
int fennor_duk_timeout_check(void* udata) {
  return udata && static_cast<platform::DukHeap*>(udata)->CheckTimeout() ? 1 : 0;
}

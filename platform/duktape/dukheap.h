// One Duktape heap with the limits of the scripts it runs: a counting
// allocator that refuses blocks past the heap limit, and the execution
// time-out check Duktape calls every so many instructions, which ends the
// running code at the time limit or when the host asks to stop (the
// allocator looks too, every so many allocations, and refuses blocks to a
// run that is over, for code whose time goes into long native calls). Duktape
// throws a RangeError in both cases; once tripped, the check stays tripped
// until the next run starts, so that no try/catch of the script can go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "duktape.h"
#include "platform/activescript.h"
#include "platform/scriptdeadline.h"

// Whether the ECMAScript code that called the running native function is
// fetching a property in order to call it ("obj.name(...)"), as opposed to
// reading its value (dukamalgamation.cpp).
int fennor_duk_caller_calls_property(duk_context* ctx);

namespace platform {

// What a script that passed its time or was stopped ends with, whatever
// error its last allocations or instructions raised on the way out.
inline constexpr const char* kDukTimeoutText = "RangeError: execution timeout";

// Owns a Duktape heap and its limit state. Used on one thread at a time.
class DukHeap {
 public:
  // A new heap with its global object; throws std::bad_alloc when Duktape
  // cannot make one.
  DukHeap();
  DukHeap(const DukHeap&) = delete;
  DukHeap& operator=(const DukHeap&) = delete;
  ~DukHeap();

  duk_context* ctx() const { return ctx_; }
  // The DukHeap of a heap made by this class.
  static DukHeap* Of(duk_context* ctx);

  // One run of script code while it lasts: the outermost one starts the
  // clock (see BeginRun); runs nested in it (a call back into the heap
  // from an object the script called) share its clock.
  class RunScope {
   public:
    explicit RunScope(DukHeap* heap) : heap_(heap) {
      if (heap_->run_depth_++ == 0) {
        heap_->BeginRun();
        if (heap_->time_ms_) deadline_.emplace(heap_->deadline_);
      }
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    ~RunScope() { --heap_->run_depth_; }

   private:
    DukHeap* heap_;
    // The outermost run's deadline, for the host objects it calls.
    std::optional<ScriptDeadline> deadline_;
  };

  // The limits of the runs from now on (the heap limit at once).
  void SetLimits(const ScriptLimits& limits);
  // Starts the clock of one run of script code and clears a trip.
  void BeginRun();
  // Whether the current run passed its time or was asked to stop.
  bool tripped() const { return tripped_; }
  // The bytes the heap holds now.
  size_t used_bytes() const { return used_; }

  // Duktape's hooks (the allocator and the time-out check); context is
  // the heap's DukHeap.
  static void* Allocate(void* context, duk_size_t size);
  static void* Reallocate(void* context, void* block, duk_size_t size);
  static void Free(void* context, void* block);
  bool CheckTimeout();

 private:
  // Whether an allocation is refused because the running code passed its
  // time or was asked to stop (looked at every so many allocations).
  bool RefuseDuringRun();

  duk_context* ctx_ = nullptr;
  size_t used_ = 0;
  size_t limit_ = 0;
  uint32_t time_ms_ = 0;
  std::function<bool()> stop_;
  std::chrono::steady_clock::time_point deadline_{};
  bool tripped_ = false;
  int run_depth_ = 0;
  unsigned allocations_ = 0;
};

}  // namespace platform

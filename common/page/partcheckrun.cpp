// The run numbers of page runs: one counter across threads.
#include "common/page/partcheckrun.h"

#include <atomic>

namespace {

std::atomic<uint64_t> g_last_run{0};

}  // namespace

PartCheckRun::PartCheckRun() : outer_(Slot()) { Slot() = g_last_run.fetch_add(1, std::memory_order_relaxed) + 1; }

PartCheckRun::~PartCheckRun() { Slot() = outer_; }

// The transfer stop request: one flag for the process.
#include "platform/transferstop.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> g_stop_requested{false};

}  // namespace

void RequestTransferStop() { g_stop_requested.store(true); }

void WithdrawTransferStop() { g_stop_requested.store(false); }

bool IsTransferStopRequested() { return g_stop_requested.load(); }

}  // namespace platform

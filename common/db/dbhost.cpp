// Registration of the engine the database layer serves.
#include "common/db/dbhost.h"

#include <atomic>

namespace {

std::atomic<GDBHost*> g_host{nullptr};

}  // namespace

GDBHost* GDBHost::Get() { return g_host.load(std::memory_order_acquire); }

void GDBHost::Register(GDBHost* host) { g_host.store(host, std::memory_order_release); }

void GDBHost::Withdraw(GDBHost* host) { g_host.compare_exchange_strong(host, nullptr); }

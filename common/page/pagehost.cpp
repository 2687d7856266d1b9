// The page language's registration of the running engine.
#include "common/page/pagehost.h"

#include <atomic>


namespace {

std::atomic<GPageHost*> g_host{nullptr};

}  // namespace

GPageHost* GPageHost::Get() { return g_host.load(std::memory_order_acquire); }

void GPageHost::Register(GPageHost* host) { g_host.store(host, std::memory_order_release); }

void GPageHost::Withdraw(GPageHost* host) { g_host.compare_exchange_strong(host, nullptr); }

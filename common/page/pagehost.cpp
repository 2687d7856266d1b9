// The page language's registration of the running engine and its look-up of
// the calling thread's engine context.
#include "common/page/pagehost.h"

#include <atomic>

#include "common/base/threadstate.h"

namespace {

std::atomic<GPageHost*> g_host{nullptr};

}  // namespace

GPageHost* GPageHost::Get() { return g_host.load(std::memory_order_acquire); }

void GPageHost::Register(GPageHost* host) { g_host.store(host, std::memory_order_release); }

void GPageHost::Withdraw(GPageHost* host) { g_host.compare_exchange_strong(host, nullptr); }

GPageThreadLink* GPageThreadLink::Current(bool create) {
  return dynamic_cast<GPageThreadLink*>(GThreadState::Current(create));
}

// The request layer's registration of the running engine, and what a
// request gets from an engine without a request log, DNS cache or host
// lists.
#include "common/request/requesthost.h"

#include <atomic>

namespace {

std::atomic<GRequestHost*> g_host{nullptr};

}  // namespace

GRequestHost* GRequestHost::Get() { return g_host.load(std::memory_order_acquire); }

void GRequestHost::Register(GRequestHost* host) { g_host.store(host, std::memory_order_release); }

void GRequestHost::Withdraw(GRequestHost* host) { g_host.compare_exchange_strong(host, nullptr); }

int64_t GRequestHost::WriteRequestLog(const GStr&, int64_t) { return -1; }

GStr GRequestHost::FindHostName(const GStr&) { return GStr(); }

int GRequestHost::MatchHostList(const GStr&, const GStr&) { return 0; }

// The request layer's registration of the running engine.
#include "common/request/requesthost.h"

#include <atomic>

namespace {

std::atomic<GRequestHost*> g_host{nullptr};

}  // namespace

GRequestHost* GRequestHost::Get() { return g_host.load(std::memory_order_acquire); }

GProfile* GRequestHost::EngineProfile() {
  GRequestHost* host = Get();
  return host ? host->GetEngineProfile() : nullptr;
}

// Release pairs with the acquire in Get: who sees the pointer sees the engine's earlier writes.
void GRequestHost::Register(GRequestHost* host) { g_host.store(host, std::memory_order_release); }

// Compares and clears in one step, so an engine that ends late cannot remove its successor.
void GRequestHost::Withdraw(GRequestHost* host) { g_host.compare_exchange_strong(host, nullptr); }

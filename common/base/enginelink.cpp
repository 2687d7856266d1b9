// Registration of the running engine.
#include "common/base/enginelink.h"

#include <atomic>

namespace {

std::atomic<GEngineLink*> g_engine{nullptr};

}  // namespace

GEngineLink* GEngineLink::Get() { return g_engine.load(); }

void GEngineLink::Register(GEngineLink* link) { g_engine.store(link); }

void GEngineLink::Withdraw(GEngineLink* link) { g_engine.compare_exchange_strong(link, nullptr); }

// The registration of the script blocks' engine and its defaults.
#include "common/com/scripthost.h"

#include <atomic>

namespace {

// Holds the current engine object in one atomic pointer that threads can read while another
// registers or withdraws, and supplies the default answers of the base class.
std::atomic<GScriptHost*> g_script_host{nullptr};

}  // namespace

GScriptHost* GScriptHost::Get() { return g_script_host.load(); }

void GScriptHost::Register(GScriptHost* host) { g_script_host.store(host); }

void GScriptHost::Withdraw(GScriptHost* host) {
  GScriptHost* expected = host;
  // Clears the pointer only if it still holds host, in one atomic step; on a mismatch the exchange
  // overwrites the local expected, not the caller's pointer.
  g_script_host.compare_exchange_strong(expected, nullptr);
}

uint32_t GScriptHost::GetScriptTimeLimit() const { return kDefaultScriptTimeLimit; }

uint32_t GScriptHost::GetScriptMemoryLimit() const { return kDefaultScriptMemoryLimit; }

bool GScriptHost::ShouldScriptsStop() const { return false; }

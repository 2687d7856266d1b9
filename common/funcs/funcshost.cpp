// The built-ins' registration of the running engine.
#include "common/funcs/funcshost.h"

#include <atomic>

#include "common/base/zendata.h"
#include "common/request/httpreq.h"

namespace {

// Keeps the one engine pointer that the built-ins reach through Get, and supplies the neutral
// answers an engine inherits for each service it does not override. Register stores with release
// order and Get loads with acquire order, so a thread that sees the pointer also sees what was
// written to the engine before its registration.
std::atomic<GFuncsHost*> g_funcs_host{nullptr};

}  // namespace

GFuncsHost* GFuncsHost::Get() { return g_funcs_host.load(std::memory_order_acquire); }

void GFuncsHost::Register(GFuncsHost* host) { g_funcs_host.store(host, std::memory_order_release); }

// The exchange takes place only while host is still the registered engine, so one that ends late
// cannot remove a successor. On a mismatch the current pointer is written into host, which is just
// the local parameter.
void GFuncsHost::Withdraw(GFuncsHost* host) { g_funcs_host.compare_exchange_strong(host, nullptr); }

// Both outputs are emptied so that a caller reusing its strings does not take an earlier answer
// for this one.
void GFuncsHost::FindHost(const GStr&, bool, GStr& host_name, GStr& address) {
  host_name.Empty();
  address.Empty();
}

refptr<GHttpRequest> GFuncsHost::FindRequestById(uint32_t) { return nullptr; }

bool GFuncsHost::IsRestartPending() const { return false; }

void GFuncsHost::MarkThreadLongRunning() {}

uint32_t GFuncsHost::GetTraceOptions() const { return 0; }

void GFuncsHost::SetTraceOptionsOverride(long) {}

refptr<ZenItem> GFuncsHost::FindRequests(GSession*) { return nullptr; }

double GFuncsHost::GetBcryptSpeed() const { return 0; }

void GFuncsHost::RaiseBcryptSpeed(double) {}

refptr<ZenItem> GFuncsHost::AnalyzeSQLStatement(const GStr&) { return nullptr; }

uint32_t GFuncsHost::GetGunzipMaxBytes() const { return kDefaultInflateMaxBytes; }

uint32_t GFuncsHost::GetUnzipMaxBytes() const { return kDefaultInflateMaxBytes; }

uint32_t GFuncsHost::GetRFSQuota() const { return 0; }

uint32_t GFuncsHost::GetRFSUsage() const { return 0; }

void GFuncsHost::SetRFSUsage(uint32_t) {}

void GFuncsHost::LowerRFSUsage(uint32_t) {}

bool GFuncsHost::InitWinsock() { return true; }

uint32_t GFuncsHost::GetSMTPTimeout() const { return kDefaultSMTPTimeout; }

GStr GFuncsHost::GetSMSMailslot() const { return kDefaultSMSMailslot; }


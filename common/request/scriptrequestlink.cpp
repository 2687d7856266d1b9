// The registered maker of the requests' COM faces.
#include "common/request/scriptrequestlink.h"

#include <atomic>

namespace {

std::atomic<GScriptRequestLink::Maker> g_script_request_maker{nullptr};

}  // namespace

GScriptRequestLink::Maker GScriptRequestLink::GetMaker() { return g_script_request_maker.load(); }

void GScriptRequestLink::RegisterMaker(Maker maker) { g_script_request_maker.store(maker); }

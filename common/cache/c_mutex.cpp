// Named mutexes of the pages: finding them, the owner record, the status
// parameters of a wait that failed and the display.
#include "common/cache/c_mutex.h"

#include <memory>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kCMutexSource[] = "c_mutex";

}  // namespace

GCMutex::GCMutex(const char* name) : GCacheObj(name, nullptr) { ForgetFile(); }

GCMutex::~GCMutex() = default;

GCacheObj* GCMutex::Create(const char* name, const char* /*extra*/) { return new GCMutex(name); }

// Builds the key from the prefix and the name and hands Create to the cache, so that a missing
// object is made there. Find("login") looks up "mutex::login".
refptr<GCMutex> GCMutex::Find(const char* name) {
  const GStr key = GStr::Printf("mutex::%s", name);
  GCacheHost* host = GCacheHost::Get();
  refptr<GCacheObj> obj = host ? host->GetCache()->GetObj(key.c_str(), nullptr, Create, false) : nullptr;
  // The cast of a null pointer is null, so a process without a cache host and an object of another
  // class under the key both end at the check below.
  refptr<GCMutex> mnode = dynamic_cast<GCMutex*>(obj.get());
  if (!mnode) ThrowAssertFailure("mnode!=NULL", kCMutexSource, __LINE__);
  return mnode;
}

// Writes the record only and does not touch mutex_. The fields change together under the build
// lock, so that GetStatus and Display do not show one holder's name with another's path.
void GCMutex::SetOwner(GRequestLink* request, const char* location) {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (request) {
    // An empty owner_ stands for no holder in GetStatus and HasOwner, so a request without a login
    // still needs a text here.
    owner_ = request->GetLoginName().IsEmpty() ? GStr("anonymous") : request->GetLoginName();
    owner_time_.SetUnixTime(EngineNow(), false);
    owner_path_ = request->GetPath();
    owner_host_ = request->GetRemoteHost();
  } else {
    owner_.Empty();
    // Display goes by the time and the other readers by owner_, so the two are cleared together.
    owner_time_ = GDateTime();
    owner_path_.Empty();
    owner_host_.Empty();
  }
  // Set on both paths, so a clearing call can leave a location behind; GetStatus does not report
  // it while owner_ is empty.
  owner_location_ = location ? GStr(location) : GStr();
}

void GCMutex::GetStatus(GErrMsg* message) {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  message->SetParamInt("waiters", static_cast<long>(waiters_.load()));
  if (owner_.IsEmpty()) return;
  message->SetParam("owner", owner_);
  message->SetParam("owner_path", owner_path_);
  message->SetParam("owner_host", owner_host_);
  message->SetParam("owner_location", owner_location_);
  refptr<ZenItem> since = new ZenItem();
  // The item gets its own copy of the time, which a later SetOwner leaves unchanged.
  since->AdoptDateTime(std::make_unique<GDateTime>(owner_time_));
  message->SetParamItem("owner_timestamp", since.get());
  message->SetParam("owner_duration", FormatDuration(EngineNow() - owner_time_.ToUnixTime(true)));
}

bool GCMutex::HasOwner() {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  return !owner_.IsEmpty();
}

void GCMutex::Display(GRequestLink* request, int depth) {
  GCacheObj::Display(request, depth);
  if (depth != 0) return;
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GStr text = "\nGCMutex data:\n";
  text.AppendFormat("\t%-20s %8lu\n", "Waiters:", static_cast<unsigned long>(waiters_.load()));
  if (!owner_time_.IsUnset()) {
    text.AppendFormat("\t%-20s %s\n", "Mutex owner:", owner_.c_str());
    text.AppendFormat("\t%-20s %s (%s ago)\n", "Locked since:", owner_time_.Format(nullptr, -1).c_str(),
                      FormatDuration(EngineNow() - owner_time_.ToUnixTime(true)).c_str());
    text.AppendFormat("\t%-20s %s\n", "Request path:", owner_path_.c_str());
    text.AppendFormat("\t%-20s %s\n", "Client hostname:", owner_host_.c_str());
  }
  text += "--END--\n";
  request->WriteText(text);
}

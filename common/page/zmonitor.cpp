// zmonitor: the wait for a named lock, its owner record and the errors of
// a lock that is too busy.
#include "common/page/zmonitor.h"

#include <algorithm>
#include <memory>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/locks.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/c_mutex.h"
#include "common/cache/cachehost.h"
#include "common/cache/profile.h"
#include "common/page/pagerequest.h"
#include "common/page/pagetree.h"
#include "platform/saturate.h"

namespace {

// The mode chosen decides both which lock of the GCMutex MonitorHold takes and which pair of
// traces is printed. A new mode needs a row in kModes and a case in MonitorHold's switch.
enum class MonitorMode { kMutex, kReadLock, kWriteLock };

// A mode of the tag, with its traces.
struct MonitorModeRow {
  const char* name;
  MonitorMode mode;
  // A printf format with a single %d, filled with the wait in milliseconds; acquired is printed
  // through "%s" and takes no argument.
  const char* trying;
  const char* acquired;
};

constexpr MonitorModeRow kModes[] = {
    {"mutex", MonitorMode::kMutex, "Trying to acquire mutex (timeout in %d msecs)", "Mutex acquired!"},
    {"readlock", MonitorMode::kReadLock, "Trying to acquire readlock mutex (timeout in %d msecs)",
     "Mutex readlock acquired!"},
    {"writelock", MonitorMode::kWriteLock, "Trying to acquire writelock mutex (timeout in %d msecs)",
     "Mutex writelock acquired!"},
};

// One hold of a lock in a mode, taken within a limit and released at the
// end of the scope.
class MonitorHold {
 public:
  // Constructing the guard does the waiting, for at most limit_ms. Just one of the three pointers
  // is set, by mode, and running out of time leaves the guard in place without its lock, so the
  // caller has to ask IsHeld before going on.
  MonitorHold(GCMutex& lock, MonitorMode mode, uint32_t limit_ms) {
    switch (mode) {
      case MonitorMode::kMutex:
        mutex_ = std::make_unique<GMutex::GLock>(lock.GetMutex(), limit_ms);
        break;
      case MonitorMode::kReadLock:
        read_ = std::make_unique<GRWLock::GReadLock>(lock.GetRWLock(), limit_ms);
        break;
      case MonitorMode::kWriteLock:
        write_ = std::make_unique<GRWLock::GWriteLock>(lock.GetRWLock(), limit_ms);
        break;
    }
  }
  bool IsHeld() const {
    // A guard that exists proves nothing by itself; its handle or lock pointer tells whether the
    // wait succeeded.
    return (mutex_ && mutex_->GetHandle()) || (read_ && read_->GetLock()) || (write_ && write_->GetLock());
  }

 private:
  std::unique_ptr<GMutex::GLock> mutex_;
  std::unique_ptr<GRWLock::GReadLock> read_;
  std::unique_ptr<GRWLock::GWriteLock> write_;
};

// Clears the lock's owner at the end of the body, also when it throws.
class OwnerRecord {
 public:
  OwnerRecord(GCMutex& lock, GRequestLink* request, const GStr& location) : lock_(lock) {
    lock_.SetOwner(request, location.c_str());
  }
  // GenerateOutput declares this record after the hold, so it is destroyed first: the owner is
  // cleared while the lock is still held and cannot wipe out the record of the next holder.
  ~OwnerRecord() { lock_.SetOwner(nullptr, nullptr); }
  OwnerRecord(const OwnerRecord&) = delete;
  OwnerRecord& operator=(const OwnerRecord&) = delete;

 private:
  GCMutex& lock_;
};

// Keeps a waiter counted while it waits.
class WaiterCount {
 public:
  // The count is read by the maxqueue test of other requests, so each increment must be paired
  // with the decrement in the destructor, also when the wait throws.
  explicit WaiterCount(GCMutex& lock) : lock_(lock) { lock_.Waiters().fetch_add(1); }
  ~WaiterCount() { lock_.Waiters().fetch_sub(1); }
  WaiterCount(const WaiterCount&) = delete;
  WaiterCount& operator=(const WaiterCount&) = delete;

 private:
  GCMutex& lock_;
};

}  // namespace

ZMonitor::ZMonitor(GPagePart* parent) : ZTag(parent, kMonitorTexts) { SetAttributeText(kName, MakeDefaultName()); }

GPagePart* ZMonitor::Clone(GPagePart* parent, GPageTree* tree) const { return new ZMonitor(*this, parent, tree); }

void ZMonitor::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZMonitor::GenerateOutput");
  // The name is expanded at each run, so one tag can lock different names for different requests.
  const GStr name = Interpolate(request, GetAttributeText(kName), 0, false);
  // The constructor gives a default name, so this catches a name that was set empty or expands to
  // nothing.
  if (name.IsEmpty()) ThrowError("ZMonitor cannot have an empty name!");
  GStr location = GetAttributeText(kLocation);
  if (location.IsEmpty()) {
    // Without a location attribute the call stack stands in for it, if the thread has a state;
    // otherwise the location stays empty and is left out of the error.
    if (const GThreadState* state = GThreadState::Current(false)) location = state->GetCallStack(false);
  }
  const GStr& queue_text = GetAttributeText(kMaxQueue);
  // An empty text gives -1, which turns the queue test off. With 0 a request is refused as soon as
  // the lock has an owner.
  const int max_queue =
      queue_text.IsEmpty() ? -1 : platform::SaturateToInt32(EvalAttribute(queue_text, ZEN_NUMBER)->AsDouble());
  const GStr& timeout_text = GetAttributeText(kTimeout);
  const double seconds = timeout_text.IsEmpty() ? 0 : EvalAttribute(timeout_text, ZEN_NUMBER)->AsDouble();
  // A negative limit (or one beyond the integer range) would wait without
  // end: it counts as no wait.
  const int limit = std::max(platform::SaturateToInt32(seconds * 1000), 0);
  GStr mode_text = Interpolate(request, GetAttributeText(kMode), 0, false);
  if (mode_text.IsEmpty()) mode_text = "mutex";
  const MonitorModeRow* mode = nullptr;
  for (const MonitorModeRow& row : kModes) {
    if (mode_text.EqualsNoCase(row.name)) mode = &row;
  }
  if (!mode) {
    ThrowError(GStr::Printf("mode='%s' is not valid! Must be one of 'mutex', 'readlock' or 'writelock'",
                            mode_text.c_str()));
  }

  const refptr<GCMutex> lock = GCMutex::Find(name.c_str());
  // Used for both errors, 3 for a full queue and 1 for a timeout. It captures by reference and
  // reads lock, so it may be called only after the lock is found.
  auto throw_busy = [&](int number) {
    refptr<GErrMsg> message = new GErrMsg('Z', number);
    message->SetParam("name", name);
    if (!location.IsEmpty()) message->SetParam("location", location);
    message->SetParam("file", GetTree() ? GetTree()->GetPageName() : GStr());
    message->SetParamInt("line", GetBeginLine());
    lock->GetStatus(message.get());
    throw new GExc(message.get(), true);
  };
  // With maxqueue 2, a held lock and 2 requests waiting, the third is turned away here without
  // waiting. The test comes before this request counts itself as a waiter.
  if (max_queue >= 0 && lock->HasOwner() && lock->Waiters().load() >= static_cast<uint32_t>(max_queue)) {
    throw_busy(3);
  }
  trace.Printf(mode->trying, limit);
  std::unique_ptr<MonitorHold> hold;
  {
    // The inner block ends the waiter count and the profile timer once the wait is over, so the
    // time spent in the body is charged to neither.
    const WaiterCount waiting(*lock);
    GProfileTimer timer(lock.get(), &request.Link());
    hold = std::make_unique<MonitorHold>(*lock, mode->mode, static_cast<uint32_t>(limit));
  }
  if (!hold->IsHeld()) {
    trace.Printf("Mutex timeout - giving up..");
    throw_busy(1);
  }
  trace.Printf("%s", mode->acquired);
  // Recorded only after the lock is held, and kept until the body has been generated or has
  // thrown.
  const OwnerRecord owner(*lock, &request.Link(), location);
  GPagePart::GenerateOutput(request);
}

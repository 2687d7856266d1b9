// Cached objects: construction, refresh, marking, dependencies and the
// marker files of the shared directory.
#include "common/cache/cacheobj.h"

#include <climits>
#include <typeinfo>

#include "common/base/codecs.h"
#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "platform/charclass.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/lettercase.h"

namespace {

// The source name that failed checks and lock time-outs of this file report.
constexpr const char kCacheobjSource[] = "cacheobj";

GStr WithSlashes(const char* path) {
  GStr result(path);
  for (size_t i = 0; i < result.GetLength(); ++i) {
    if (result[i] == '\\') result.SetAt(i, '/');
  }
  return result;
}

}  // namespace

// The extra text is ignored. With no file given, the constructor can turn to a marker file in the
// shared directory.
GCacheObj* GCacheObj::CreatePlain(const char* name, const char*) { return new GCacheObj(name, nullptr); }

GCacheObj::GCacheObj(const char* name, const char* file) : _name(name ? name : ""), _created(EngineNow()) {
  GTraceScope trace(ThreadTracer(), "GCacheObj::GCacheObj", "name='%s', file='%s'", name ? name : "(null)",
                    file ? file : "(null)");
  _key = GStr(lettercase::FoldedName(_name.view()));
  if (file) _file = file;
  // Runs after _file is assigned, because it leaves an object that has its own file alone.
  SetSharedFile();
  const GCacheHost* host = GCacheHost::Get();
  // The identifier is the path below the source directory: with "/srv/app" as that directory,
  // "/srv/app/x/y.inc" gives "/x/y.inc". The prefix is compared before _file gets forward slashes,
  // so both sides are matched as they were supplied.
  if (!_file.IsEmpty() && host && !host->GetSourceDir().IsEmpty() &&
      _file.view().substr(0, host->GetSourceDir().GetLength()) == host->GetSourceDir().view()) {
    _guid = WithSlashes(_file.c_str() + host->GetSourceDir().GetLength());
  }
  if (!_file.IsEmpty()) _file = WithSlashes(_file.c_str());
}

GCacheObj::~GCacheObj() {
  GTraceScope trace(ThreadTracer(), "GCacheObj::~GCacheObj", "name='%s'", TraceText(_name));
}

void GCacheObj::SetSharedFile() {
  const GCacheHost* host = GCacheHost::Get();
  if (!_file.IsEmpty() || !host || host->GetSharedDir().IsEmpty() || _name.IsEmpty()) return;
  GStr marker = _name;
  UrlEncode(marker);
  if (marker.GetLength() > NAME_MAX) {
    LogError(GStr::Printf("The marker file name of cache object '%s' is longer than %d bytes; other engine "
                          "processes will not see its changes",
                          _name.c_str(), NAME_MAX));
  }
  _file = host->GetSharedDir() + "/" + marker;
  _shared = true;
  int64_t mtime = 0;
  // A marker that cannot be queried leaves the modification time at 0.
  if (platform::GetModificationTime(_file.c_str(), &mtime) == 0) _mtime.store(mtime, std::memory_order_relaxed);
}

void GCacheObj::Detach() {
  if (GCache* cache = GetCache()) cache->RemoveObj(this);
}

void GCacheObj::Refresh() {
  // A dirty object whose file time is known skips the poll, since it is to be rebuilt anyway.
  // Marker files are not polled here.
  if (!_file.IsEmpty() && !_shared && (!IsDirty() || GetMTime() == 0)) Poll(EngineNow());
  // Comes before the IsDue test so that an expiry that has just passed counts for this use. The
  // atomic flag spares the usual lookup the wait for texts_lock_.
  if (!IsExpired() && has_expires_.load(std::memory_order_acquire)) TakeExpiry();
  if (!IsDue()) return;
  std::lock_guard<std::recursive_mutex> hold(_lock);
  // Tested again because another thread may have finished the build while this one waited for the
  // lock.
  if (IsDue()) FlushChangesSoFar();
}

// Example: marks_ is 3 at the start and a change during the build raises it to 4. Flush then
// stores 3 in covered_, and the object stays dirty. marks_ starts at 1 and is only incremented,
// which leaves 0 free to mean that no build runs.
void GCacheObj::FlushChangesSoFar() {
  // Kept across a nested build of the same object and restored when the
  // build throws.
  struct BuildStart {
    std::atomic<uint64_t>& from;
    const uint64_t outer;
    ~BuildStart() { from.store(outer, std::memory_order_relaxed); }
  } start{building_from_, building_from_.exchange(marks_.load(std::memory_order_acquire), std::memory_order_relaxed)};
  Flush();
}

bool GCacheObj::IsDue() const {
  // An uncacheable object is due even when clean; one with the manual code is not.
  if (!IsDirty() && !IsExpired() && GetCacheable() != kNotCacheable) return false;
  // A reload that failed at engine time 100 sets 105: at 104 the object is not due, at 105 it is.
  const int64_t retry_at = retry_at_.load(std::memory_order_relaxed);
  return retry_at == 0 || EngineNow() >= retry_at;
}

void GCacheObj::RetryLater() {
  // Stored before the mark, so a thread that sees the object dirty through that mark also sees the
  // retry time. SetDirty would not do here, because it resets the retry time to 0.
  retry_at_.store(EngineNow() + kRetrySeconds, std::memory_order_relaxed);
  MarkChanged();
}

void GCacheObj::ReloadWhenDirty() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  if (IsDirty()) {
    Reload();
  } else {
    // Expired but unchanged: a stamp is enough. The qualified call bypasses virtual dispatch,
    // which would lead back into the kind's own Flush.
    GCacheObj::Flush();
  }
}

bool GCacheObj::KeepsWhatItRead() {
  if (_file.IsEmpty() && GetMTime() != 0) {
    GCacheObj::Flush();
    return true;
  }
  SetException(nullptr);
  return false;
}

void GCacheObj::Poll(int64_t now) {
  int64_t next = _nextcheck.load(std::memory_order_relaxed);
  // One caller claims the poll of this interval.
  if (now <= next || !_nextcheck.compare_exchange_strong(next, now + kPollSeconds, std::memory_order_relaxed)) return;
  int64_t mtime = 0;
  if (platform::GetModificationTime(_file.c_str(), &mtime) == 0) {
    // Tests for a difference, not for a later time, so a file replaced by an older one counts as
    // changed too. The new time is stored first, so the next poll does not report the same change
    // again.
    if (mtime != GetMTime()) {
      SetMTime(mtime);
      SetDirty(true, true);
    }
    if (now - mtime < kRecentSeconds) _nextcheck.store(now + 1, std::memory_order_relaxed);
  } else if (!IsDirty() && GetMTime() != 0) {
    // The file was seen before and its time can no longer be read. A file never seen (time 0) does
    // not get here.
    SetDirty(true, true);
  }
}

void GCacheObj::TakeExpiry() {
  std::unique_ptr<GDateTime> expires;
  {
    // The lock must be released before SetExpired below, which takes texts_lock_ itself; a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> hold(texts_lock_);
    expires = std::move(_expires);
    has_expires_.store(false, std::memory_order_release);
  }
  if (!expires) return;
  GDateTime now;
  now.SetNow(false);
  if (GDateTime::Compare(now, *expires) >= 0) SetExpired(true);
}

void GCacheObj::Flush() {
  GTraceScope trace(ThreadTracer(), "GCacheObj::Flush", "name='%s'", TraceText(_name));
  _updated.store(EngineNow(), std::memory_order_relaxed);
  _flushes.fetch_add(1, std::memory_order_relaxed);
  const uint64_t from = building_from_.load(std::memory_order_relaxed);
  // A Flush called directly, outside FlushChangesSoFar, covers every change counted up to this
  // point.
  if (from == 0) {
    MarkCurrent();
  } else {
    covered_.store(from, std::memory_order_release);
  }
  _expired.store(false, std::memory_order_release);
  retry_at_.store(0, std::memory_order_relaxed);
  // Overwrites the earlier code, so a kind that wants another one has to set it after calling this
  // Flush.
  SetCacheable(kCacheable);
}

void GCacheObj::SetDirty(bool propagate, bool shared) {
  GTraceScope trace(ThreadTracer(), "GCacheObj::SetDirty", "name='%s'", TraceText(_name));
  // A placeholder records when its table last changed.
  if (typeid(*this) == typeid(GCacheObj)) _updated.store(EngineNow(), std::memory_order_relaxed);
  // The mark and the retry reset also take effect outside a cache, where SetExpired returns
  // without doing anything.
  MarkChanged();
  retry_at_.store(0, std::memory_order_relaxed);
  if (shared && _shared && !HasException()) UpdateSharedDir();
  SetExpired(propagate);
}

void GCacheObj::SetExpired(bool propagate) {
  GTraceScope trace(ThreadTracer(), "GCacheObj::SetExpired", "name='%s'", TraceText(_name));
  // Each level of the recursion locks the cache's mutex again while the levels above still hold
  // it, so that mutex must allow re-entry by its own thread.
  SetExpiredWith(propagate, [](GCacheObj* user) { user->SetExpired(true); }, kCacheobjSource, __LINE__);
}

void GCacheObj::SetExpiredWith(bool propagate, UserMark mark, const char* source, int line) {
  GCache* cache = GetCache();
  if (!cache) return;
  GCache::Lock hold(*cache, source, line);
  if (!IsExpiryExempt()) {
    _expired.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> texts(texts_lock_);
    _etags.Empty();
  }
  if (!propagate) return;
  // Ends cycles: if A and B use each other, A marks B, and B's walk skips A. The mark goes when
  // the walk returns, so an object reached by two separate paths is visited on both.
  const VisitMark visit(*this);
  _usedby.ForEach([mark](const GStr&, GCacheObj* user) {
    if (!user->_visiting) mark(user);
  });
}

// Applies to direct users. SetDirty passes the change on through SetExpired, so users further out
// are merely expired, whatever their kind.
void GCacheObj::MarkPerIdentityDirty(GCacheObj* user) {
  if (user->IsPerIdentity()) {
    user->SetDirty(true, false);
  } else {
    user->SetExpired(true);
  }
}

void GCacheObj::SetExpires(const GDateTime& expires) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  // With an expiry of 12:00 stored, 13:00 is ignored and 11:00 replaces it.
  if (_expires && GDateTime::Compare(expires, *_expires) >= 0) return;
  _expires = std::make_unique<GDateTime>(expires);
  // Refresh looks at the expiry only while the object is not expired, so the flag is cleared along
  // with storing it.
  _expired.store(false, std::memory_order_relaxed);
  has_expires_.store(true, std::memory_order_release);
}

GStr GCacheObj::GetExpiresText() const {
  std::lock_guard<std::mutex> hold(texts_lock_);
  return _expires ? _expires->Format(nullptr, -1) : GStr();
}

// An object outside a cache still fetches or creates the used object through the host's cache, but
// AddUsedBy then records no link.
void GCacheObj::Uses(const char* name, const char* extra, Factory factory) {
  GTraceScope trace(ThreadTracer(), "GCacheObj::Uses", "name='%s'", name ? name : "(null)");
  GCacheHost* host = GCacheHost::Get();
  GCache* cache = GetCache();
  if (!cache && host) cache = host->GetCache();
  if (!cache) return;
  if (refptr<GCacheObj> used = cache->GetObj(name, extra, factory, true)) used->AddUsedBy(this);
}

void GCacheObj::AddUsedBy(GCacheObj* user) {
  GCache* cache = GetCache();
  if (!cache) return;
  GCache::Lock hold(*cache, kCacheobjSource, __LINE__);
  // Both ends must belong to this cache, which unlinks them when they leave.
  if (GetCache() != cache || user->GetCache() != cache) return;
  if (_usedby.Find(user->_name.view())) return;
  // The link is kept at both ends as plain pointers that hold no reference; UnlinkLocked has to
  // clear both before either object may be deleted.
  _usedby.Set(user->_name, user);
  user->used_objects_.push_back(this);
  user->_uses += _name + "\n";
}

void GCacheObj::UnlinkLocked() {
  for (GCacheObj* used : used_objects_) {
    GCacheObj** entry = used->_usedby.Find(_name.view());
    // The entry is found by name and may belong to another object of the same name, so the pointer
    // is compared before removal.
    if (entry && *entry == this) used->_usedby.Remove(_name.view());
  }
  used_objects_.clear();
  _usedby.ForEach([this](const GStr&, GCacheObj* user) { std::erase(user->used_objects_, this); });
  // The text in _uses is not touched, so GetUses still lists the names after the object has left
  // its cache.
  _usedby.Clear();
}

GStr GCacheObj::GetUses() const {
  GCache* cache = GetCache();
  if (!cache) return _uses;
  GCache::Lock hold(*cache, kCacheobjSource, __LINE__);
  return _uses;
}

size_t GCacheObj::CountUsers() const {
  GCache* cache = GetCache();
  if (!cache) return _usedby.Count();
  GCache::Lock hold(*cache, kCacheobjSource, __LINE__);
  return _usedby.Count();
}

void GCacheObj::UpdateSharedDir() {
  if (_file.IsEmpty() || !_shared) return;
  GTraceScope trace(ThreadTracer(), "GCacheObj::UpdateSharedDir");
  const int changes = GetChanges();
  // The length alone carries the counter: a count of 12 makes a file of 12 bytes.
  const unsigned error = platform::WriteFileOfLength(_file.c_str(), changes > 0 ? static_cast<size_t>(changes) : 0);
  if (error != 0) {
    trace.Printf("Touching of file %s failed: %s", _file.c_str(), platform::ErrorText(error).c_str());
    return;
  }
  int64_t mtime = 0;
  // Records the time of this process's own write as the known one.
  if (platform::GetModificationTime(_file.c_str(), &mtime) == 0) SetMTime(mtime);
}

void GCacheObj::NotifyChanged() {
  int changes = _changes.load(std::memory_order_relaxed);
  // A failed exchange reloads changes, so concurrent calls each count. After 32767 comes 0.
  while (!_changes.compare_exchange_weak(changes, (changes + 1) % kChangeModulus, std::memory_order_relaxed)) {
  }
  UpdateSharedDir();
}

void GCacheObj::SetChangeCount(int count) {
  // Going from 4 to 5 re-reads the table, a second 5 does nothing, and 0 is merely stored. The
  // marker file is not rewritten here.
  if (_changes.exchange(count, std::memory_order_relaxed) == count) return;
  if (count <= 0) return;
  if (GCacheHost* host = GCacheHost::Get()) host->ReinitTable(_name);
}

// Takes ownership of exception and deletes the one stored before.
void GCacheObj::SetException(GFatalExc* exception) {
  if (exception) exception->Handled();
  std::lock_guard<std::mutex> hold(texts_lock_);
  _exception.reset(exception);
}

void GCacheObj::StoreNotFound(const GStr& url, unsigned error) {
  const GStr description = Win32ErrorText(error);
  // IsNotFound recognises this message by its code "H015"; the two must change together.
  refptr<GErrMsg> message = new GErrMsg('H', 15);
  message->SetParam("url", url);
  message->SetParam("description", description);
  SetException(new GHttpExc(message.get()));
}

bool GCacheObj::HasException() const {
  std::lock_guard<std::mutex> hold(texts_lock_);
  return _exception != nullptr;
}

bool GCacheObj::IsNotFound() const {
  std::lock_guard<std::mutex> hold(texts_lock_);
  return _exception && _exception->GetMessage() && _exception->GetMessage()->GetCode().EqualsNoCase("H015");
}

void GCacheObj::AddETag(const GStr& etag) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  if (_etags.IsEmpty()) {
    _etags = etag;
  } else if (_etags.Find(etag.view()) < 0) {
    _etags += "," + etag;
  }
}

void GCacheObj::SetETag(const GStr& etag) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  _etags = etag;
}

void GCacheObj::ThrowStoredException() const {
  std::lock_guard<std::mutex> hold(texts_lock_);
  // Thrown with the lock held, so SetException cannot delete the original meanwhile; unwinding
  // releases the lock.
  if (_exception) _exception->Throw();
}

GStr GCacheObj::GetETags() const {
  std::lock_guard<std::mutex> hold(texts_lock_);
  return _etags;
}

void GCacheObj::SetGuid(const GStr& guid) {
  // The constructor already sets the identifier of files below the source directory, so calling
  // this for such an object fails the check.
  if (!_guid.IsEmpty()) ThrowAssertFailure("_guid==NULL", kCacheobjSource, __LINE__);
  _guid = guid;
}

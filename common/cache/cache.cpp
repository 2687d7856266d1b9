// The object cache, its composed keys and the resolution of page paths.
#include "common/cache/cache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/base/zenregexp.h"
#include "common/cache/cachehost.h"
#include "platform/charclass.h"
#include "platform/lettercase.h"

namespace {

// The source name that lock time-outs and failed checks of this file report.
constexpr const char kCacheSource[] = "cache";

// The longest rights label and language of a composed key.
constexpr int kMaxRightsLabel = 16;
// MakeUserKey does not enforce this limit. UserKeyBase does, so a key whose language part is
// longer is taken as a plain name.
constexpr int kMaxKeyLanguage = 5;

[[noreturn]] void ThrowRelativePathError(const GStr& path) {
  refptr<GErrMsg> message = new GErrMsg('S', 30);
  message->SetParam("relpath", path);
  // Exceptions travel as heap pointers, so a handler has to catch by pointer, as ~GCache does.
  throw new GFuncExc(message.get());
}

}  // namespace

GCache::Lock::Lock(const GCache& cache, const char* source, int line) : hold_(cache._mutex, cache.lock_timeout_ms_) {
  // Code that gets past this constructor does hold the mutex, so the callers need no check of
  // their own.
  if (!hold_.IsHeld()) ThrowLockTimeout(source, line);
}

GCache::GCache() { GTraceScope trace(ThreadTracer(), "GCache::GCache"); }

GCache::~GCache() {
  GTraceScope trace(ThreadTracer(), "GCache::~GCache");
  try {
    // These counted copies keep the objects alive after the map is emptied, so that LeftCache can
    // still be called on them.
    std::vector<refptr<GCacheObj>> objects;
    {
      GTimedMutex::GLock hold(_mutex, lock_timeout_ms_);
      objects = SnapshotLocked();
      for (const refptr<GCacheObj>& obj : objects) {
        obj->UnlinkLocked();
        // An object may outlive the cache through references held elsewhere, so it must not keep a
        // pointer to it.
        obj->_cache.store(nullptr, std::memory_order_release);
      }
      _objects.Clear();
    }
    // Runs after the mutex is released, as in RemoveObj.
    for (const refptr<GCacheObj>& obj : objects) obj->LeftCache();
  } catch (GFatalExc* e) {
    // An exception that leaves a destructor ends the process, so this one is logged and goes no
    // further.
    GExcHolder hold(e);
    e->Handled();
    LogError("Caught an exception in GCache::~GCache");
  }
}

// Finds or makes the object under the mutex but refreshes it after this call's hold has ended, so
// a refresh does not extend that hold. The object may leave the cache in between; the counted
// reference keeps it usable.
refptr<GCacheObj> GCache::GetObj(const char* name, const char* extra, GCacheObj::Factory factory, bool no_check) {
  if (!name || !*name) return nullptr;
  // The factory is not used for ".": the result is null when the thread has no engine context or
  // generates nothing.
  if (std::strcmp(name, ".") == 0) {
    GCacheThreadLink* thread = GCacheThreadLink::Current();
    refptr<GCacheObj> generator = thread ? thread->GetGenerator() : nullptr;
    if (generator && !no_check) generator->Refresh();
    return generator;
  }
  const lettercase::FoldedNameKey key(name);
  refptr<GCacheObj> obj;
  {
    Lock hold(*this, kCacheSource, __LINE__);
    if (const refptr<GCacheObj>* found = _objects.Find(key.view())) {
      obj = *found;
    } else if (factory) {
      // Runs under the mutex, so two threads asking for the same missing name cannot both make it.
      // The factory gets the name as the caller wrote it, and must not return null, because
      // InsertLocked reads the object's key at once. An empty extra reaches it as null.
      obj = factory(name, extra && *extra ? extra : nullptr);
      InsertLocked(obj.get());
    }
  }
  if (obj && !no_check) obj->Refresh();
  return obj;
}

void GCache::InsertObj(GCacheObj* obj) {
  // A new, unowned object is released again when the insertion fails.
  refptr<GCacheObj> keep = obj;
  GTraceScope trace(ThreadTracer(), "GCache::InsertObj", "obj='%s'", obj->GetName().c_str());
  Lock hold(*this, kCacheSource, __LINE__);
  InsertLocked(obj);
}

void GCache::InsertLocked(GCacheObj* obj) {
  refptr<GCacheObj> keep = obj;
  if (refptr<GCacheObj>* found = _objects.Find(obj->GetKey().view())) {
    // Entering the same object again changes nothing; without this test it would be unlinked as if
    // it were being replaced.
    if (found->get() == obj) return;
    (*found)->UnlinkLocked();
    (*found)->_cache.store(nullptr, std::memory_order_release);
  }
  obj->_cache.store(this, std::memory_order_release);
  _objects.Set(obj->GetKey(), obj);
}

void GCache::RemoveObj(GCacheObj* obj) {
  refptr<GCacheObj> removed;
  {
    Lock hold(*this, kCacheSource, __LINE__);
    refptr<GCacheObj>* found = _objects.Find(obj->GetKey().view());
    if (!found) return;
    // The copy is needed because Remove destroys the map's own reference, which may be the last
    // one, and LeftCache is called after that.
    removed = *found;
    removed->UnlinkLocked();
    removed->_cache.store(nullptr, std::memory_order_release);
    _objects.Remove(obj->GetKey().view());
  }
  removed->LeftCache();
}

void GCache::SetDirtyLocked(const char* name) {
  const lettercase::FoldedNameKey key(name);
  refptr<GCacheObj> obj;
  if (const refptr<GCacheObj>* found = _objects.Find(key.view())) {
    // A counted copy, so that the object stays alive whatever marking it does to the map entry
    // that found points to.
    obj = *found;
  } else {
    obj = new GCacheObj(name, nullptr);
    InsertLocked(obj.get());
  }
  obj->SetDirty(true, true);
}

bool GCache::SetDirty(const char* name) {
  GTraceScope trace(ThreadTracer(), "GCache::SetDirty", "name='%s'", name);
  Lock hold(*this, kCacheSource, __LINE__);
  SetDirtyLocked(name);
  return true;
}

bool GCache::SetDirty(const std::vector<GStr>& names) {
  if (names.empty()) return false;
  GTraceScope trace(ThreadTracer(), "GCache::SetDirty", "[%d names]", static_cast<int>(names.size()));
  Lock hold(*this, kCacheSource, __LINE__);
  // One hold covers the whole list, so no other thread can use the map between two marks. If one
  // name throws, the names before it stay marked.
  for (const GStr& name : names) SetDirtyLocked(name.c_str());
  return true;
}

bool GCache::SetExpired(const char* name) {
  GTraceScope trace(ThreadTracer(), "GCache::SetExpired", "name='%s'", name);
  Lock hold(*this, kCacheSource, __LINE__);
  const lettercase::FoldedNameKey key(name);
  const refptr<GCacheObj>* found = _objects.Find(key.view());
  if (!found) return false;
  refptr<GCacheObj> obj = *found;
  obj->SetExpired(true);
  return true;
}

// Callers walk this copy instead of the map, so a call on an object may insert or remove entries
// without disturbing the loop, and no object is freed in the middle of it.
std::vector<refptr<GCacheObj>> GCache::SnapshotLocked() const {
  std::vector<refptr<GCacheObj>> objects;
  objects.reserve(_objects.Count());
  _objects.ForEach([&objects](const GStr&, const refptr<GCacheObj>& obj) { objects.push_back(obj); });
  return objects;
}

size_t GCache::SetAllDirty() {
  GTraceScope trace(ThreadTracer(), "GCache::SetAllDirty");
  Lock hold(*this, kCacheSource, __LINE__);
  const std::vector<refptr<GCacheObj>> objects = SnapshotLocked();
  // Propagation is off because the loop reaches every object in the map by itself.
  for (const refptr<GCacheObj>& obj : objects) obj->SetDirty(false, true);
  return objects.size();
}

size_t GCache::SetFilesDirty() {
  GTraceScope trace(ThreadTracer(), "GCache::SetFilesDirty");
  Lock hold(*this, kCacheSource, __LINE__);
  size_t count = 0;
  for (const refptr<GCacheObj>& obj : SnapshotLocked()) {
    if (obj->GetFile().IsEmpty()) continue;
    obj->SetDirty(true, false);
    ++count;
  }
  return count;
}

size_t GCache::SetAllExpired() {
  GTraceScope trace(ThreadTracer(), "GCache::SetAllExpired");
  Lock hold(*this, kCacheSource, __LINE__);
  const std::vector<refptr<GCacheObj>> objects = SnapshotLocked();
  for (const refptr<GCacheObj>& obj : objects) obj->SetExpired(false);
  return objects.size();
}

void GCache::GC() {
  GTraceScope trace(ThreadTracer(), "GCache::GC");
  // Takes the mutex directly, since Lock would throw on a time-out and use the longer limit. A
  // collection that is skipped here is left to a later call.
  GTimedMutex::GLock hold(_mutex, gc_timeout_ms_);
  if (!hold.IsHeld()) return;
  for (const refptr<GCacheObj>& obj : SnapshotLocked()) obj->GC();
}

refptr<ZenItem> GCache::ListObjects(const char* class_name, const ZenRegexp* regex) {
  GTraceScope trace(ThreadTracer(), "GCache::ListObjects");
  refptr<ZenItem> list = ZenItem::List();
  std::vector<int> offsets;
  Lock hold(*this, kCacheSource, __LINE__);
  for (const refptr<GCacheObj>& obj : SnapshotLocked()) {
    if (class_name && !charclass::EqualsNoCase(obj->ClassName(), class_name)) continue;
    const GStr& name = obj->GetName();
    // Match gives 0 when the name does not contain the expression. The offsets are not read; the
    // vector is only reused between calls.
    if (regex && regex->Match(name, 0, offsets) == 0) continue;
    list->ListAdd(*ZenItem::String(name), GStr(), true);
  }
  return list;
}

size_t GCache::Count() const {
  Lock hold(*this, kCacheSource, __LINE__);
  return _objects.Count();
}

size_t GCache::BucketCount() const {
  Lock hold(*this, kCacheSource, __LINE__);
  return _objects.BucketCount();
}

// With both parts in use, label "ADM", language "en" and name "/a.zml" give "ADM.en@/a.zml". An
// identity without a label but with id 17 gives "17.en@/a.zml", a language alone "en@/a.zml", and
// neither part the bare name.
GStr MakeUserKey(const GStr& name, IdentityNode* identity, const char* language) {
  const GCacheHost* host = GCacheHost::Get();
  GStr key;
  const bool with_identity = identity && host && host->HasIdentities();
  const bool with_language = language && *language && host && host->HasTranslations();
  if (with_identity) {
    const GStr label = identity->GetRightsLabel();
    key = label.IsEmpty() ? GStr::Printf("%d", identity->GetId()) : label;
  }
  if (with_language) {
    if (with_identity) key += '.';
    key += language;
  }
  if (with_identity || with_language) key += '@';
  return key + name;
}

const char* UserKeyBase(const char* key) {
  const char* at = key ? std::strchr(key, '@') : nullptr;
  const GCacheHost* host = GCacheHost::Get();
  // A key that begins with "@" has no part before it and counts as a plain name.
  if (!at || at == key || !host) return key;
  const char* p = key;
  if (host->HasIdentities()) {
    if (charclass::IsDigit(*p)) {
      while (charclass::IsDigit(*p)) ++p;
    } else {
      for (int letters = 0; letters < kMaxRightsLabel && charclass::IsUpper(*p); ++letters) ++p;
    }
  }
  if (host->HasTranslations() && p != at) {
    if (*p == '.') ++p;
    // A language holds no "/": a path's directory is never one.
    if (at - p <= kMaxKeyLanguage && std::find(p, at, '/') == at) p = at;
  }
  // Only a prefix consumed up to the "@" counts. The result points into key, so it lives no longer
  // than key does.
  return p == at ? at + 1 : key;
}

UserKey ParseUserKey(const char* key) {
  UserKey result;
  // UserKeyBase returns the same pointer for a plain name, so comparing addresses is enough. The
  // parsing below relies on this test having accepted the prefix.
  if (!key || UserKeyBase(key) == key) return result;
  GCacheHost* host = GCacheHost::Get();
  if (!host) return result;
  const char* p = key;
  if (host->HasIdentities()) {
    if (charclass::IsDigit(*p)) {
      // An id beyond the 32-bit range names no identity.
      int64_t id = 0;
      // Digits past the range are still skipped, so that p reaches the language part, but no
      // longer added, so id cannot overflow. For "21474836489" it stops growing at 2147483648 and
      // no identity is looked up.
      for (; charclass::IsDigit(*p); ++p) {
        if (id <= INT32_MAX) id = id * 10 + (*p - '0');
      }
      if (id <= INT32_MAX) result.identity = host->FindIdentity(static_cast<int32_t>(id));
    } else {
      int letters = 0;
      while (letters < kMaxRightsLabel && charclass::IsUpper(p[letters])) ++letters;
      if (letters > 0) {
        // A label can be shared, so this may be another identity than the one the key was made
        // for, with the same label.
        result.identity = host->FindEquivalentIdentity(GStr(p, static_cast<size_t>(letters)));
        p += letters;
      }
    }
  }
  if (host->HasTranslations()) {
    if (*p == '.') ++p;
    // The index runs to five inclusive because the "@" after a five-byte language stands there. In
    // "ADM@/a.zml" it is found at index 0 and the language stays empty.
    for (int i = 0; i <= kMaxKeyLanguage && p[i]; ++i) {
      if (p[i] == '@') {
        result.language = GStr(p, static_cast<size_t>(i));
        break;
      }
    }
  }
  return result;
}

void ThrowWrongObjectKind(const char* name, const char* type) {
  refptr<GErrMsg> message = new GErrMsg('Z', 4);
  message->SetParam("file", name ? name : "");
  message->SetParam("type", type);
  throw new GFatalExc(message.get(), true);
}

// Path "../img/x.gif" with base "/shop/a.zml" starts from directory "/shop"; ".." removes "shop"
// and the result is "/img/x.gif". An empty path gives the base's directory.
FullPath MakeFullPath(const GStr& path, const char* base) {
  GStr rest = path;
  for (size_t i = 0; i < rest.GetLength(); ++i) {
    if (rest[i] == '\\') rest.SetAt(i, '/');
  }
  GStr directory;
  if (rest.IsEmpty() || rest[0] != '/') {
    GStr start;
    if (base) {
      start = base;
    } else {
      GCacheThreadLink* thread = GCacheThreadLink::Current();
      const GStr* page = thread ? thread->GetRunningPageName() : nullptr;
      // Without a base, a relative path needs a page running on the thread.
      if (!page) ThrowAssertFailure("ppart!=NULL", kCacheSource, __LINE__);
      start = *page;
    }
    if (start.IsEmpty() || start[0] != '/') ThrowRelativePathError(path);
    // The check above guarantees a "/", so ReverseFind cannot return a negative position here.
    directory = start.Left(static_cast<size_t>(start.ReverseFind('/')));
  }
  // The base's directory passes the same segment rules as the path, so that
  // no ".." of either can climb above the root.
  FullPath full;
  for (const GStr* text : {&directory, &rest}) {
    size_t position = 0;
    // The bound is inclusive so that the scan ends one past the length. Empty segments are
    // skipped, so "/a//b/" becomes "/a/b" and "/" becomes an empty path.
    while (position <= text->GetLength()) {
      long end = text->Find('/', position);
      if (end < 0) end = static_cast<long>(text->GetLength());
      const std::string_view segment = text->view().substr(position, static_cast<size_t>(end) - position);
      position = static_cast<size_t>(end) + 1;
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        const long slash = full.path.ReverseFind('/');
        // The path built so far is empty or begins with "/", so finding none means that ".." would
        // climb above the root.
        if (slash < 0) ThrowRelativePathError(path);
        full.path.Truncate(slash);
        continue;
      }
      full.path += '/';
      full.path += segment;
    }
  }
  const GCacheHost* host = GCacheHost::Get();
  if (host && !host->GetSourceDir().IsEmpty()) full.file = host->GetSourceDir() + full.path;
  return full;
}

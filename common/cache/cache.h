// GCache: the process-wide cache of application objects, a mutex and a map
// from an object's lower-case name to the object. Every kind finds its
// objects through GetObj, which makes a missing one with the kind's factory
// and returns it refreshed; the cache also marks objects dirty or expired by
// name, runs their periodic collection and lists them.
//
// Also here: the composed keys of per-identity and per-language objects
// (MakeUserKey, ParseUserKey) and the resolution of page-relative paths
// (MakeFullPath). The cache keeps the lookups of application paths in the
// source directory as well (GSourcePaths).
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/cache/appdatatarget.h"
#include "common/cache/c_ident.h"
#include "common/cache/cachehost.h"
#include "common/cache/cacheobj.h"
#include "common/cache/sortkeys.h"
#include "common/cache/sourcepaths.h"

class GRequestLink;
class ZenItem;
class ZenRegexp;

class GCache {
 public:
  // Time-outs of the mutex: every operation, and the periodic collection
  // (which gives up silently).
  static constexpr uint32_t kLockTimeoutMs = 20000;
  static constexpr uint32_t kGCTimeoutMs = 5000;

  // A hold of the cache's mutex; a time-out throws W002 with the location
  // "source:line" and no thread stacks.
  class Lock {
   public:
    Lock(const GCache& cache, const char* source, int line);
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    GTimedMutex::GLock hold_;
  };

  GCache();
  ~GCache();
  GCache(const GCache&) = delete;
  GCache& operator=(const GCache&) = delete;

  // The object of name, made by factory when absent (null factory: none),
  // refreshed unless no_check; "." is the calling thread's generator.
  refptr<GCacheObj> GetObj(const char* name, const char* extra, GCacheObj::Factory factory, bool no_check);
  // Enters obj under its key, replacing another object there.
  void InsertObj(GCacheObj* obj);
  // Removes the entry under obj's key, whichever object it holds, and
  // tells that object it left the cache.
  void RemoveObj(GCacheObj* obj);
  // Marks the object of name dirty (propagating, shared), made as a
  // placeholder when absent. The list form is false for an empty list.
  bool SetDirty(const char* name);
  bool SetDirty(const std::vector<GStr>& names);
  // Expires the object of name (propagating); false when there is none.
  bool SetExpired(const char* name);
  // Marks every object dirty or expired (not propagating); the count.
  size_t SetAllDirty();
  // Marks dirty (propagating, not shared) every object that has a file of
  // its own: after lost change notifications any of them may be stale. The
  // count.
  size_t SetFilesDirty();
  size_t SetAllExpired();
  // Loads an application data file from the open descriptor fd (not
  // owned; read from its current position): the header text, version and
  // information value go to target, the objects of the file into the
  // cache (replacing objects of the same keys), and the objects the engine
  // keeps to target as well. Holds the mutex throughout. A malformed file
  // raises C005; objects inserted before the error stay.
  void Read(int fd, GAppDataTarget& target);
  // Runs every object's collection step; does nothing when the mutex stays
  // busy for the collection's time-out.
  void GC();
  // The names of the objects, filtered by class name (without regard to
  // case) and by a regular expression searched in each name (under its
  // match limits: S050 when a search passes them); either may be null.
  refptr<ZenItem> ListObjects(const char* class_name, const ZenRegexp* regex);

  // Writes the cache page to request: the map's size, the last full flush,
  // and a table of the objects whose names the request's "input::match"
  // expression matches, sorted by "input::sort", in the display mode show
  // begins with ("prof" profiling, "refr" refreshes, else normal). The
  // mutex is held only while the objects are listed; a time-out raises W002
  // before any table is written.
  void Display(GRequestLink* request, const char* show);
  // Whether a sorts before b under the sort text: up to four letters, the
  // first deciding and the next ones breaking ties; a letter that is not a
  // key is skipped. Lower case puts the largest number first and texts from
  // A to Z; upper case reverses. A strict weak ordering.
  static bool CompareForDisplay(const GCacheSortKeys& a, const GCacheSortKeys& b, std::string_view sort);

  size_t Count() const;
  size_t BucketCount() const;
  // The kept lookups of paths in the source directory.
  GSourcePaths& SourcePaths() { return source_paths_; }
  GTimedMutex& Mutex() const { return _mutex; }
  uint32_t GetLockTimeout() const { return lock_timeout_ms_; }
  // Lowers the time-outs (tests).
  void SetTimeouts(uint32_t lock_ms, uint32_t gc_ms) {
    lock_timeout_ms_ = lock_ms;
    gc_timeout_ms_ = gc_ms;
  }

 private:
  // Enters obj under its key; the caller holds the mutex.
  void InsertLocked(GCacheObj* obj);
  // A counted copy of every object; the caller holds the mutex.
  std::vector<refptr<GCacheObj>> SnapshotLocked() const;
  // Marks the object of the lower-case name dirty; the caller holds the mutex.
  void SetDirtyLocked(const char* name);

  // Re-entrant: GetObj inserts under it, expiry walks re-enter it.
  mutable GTimedMutex _mutex;
  StringHashMap<refptr<GCacheObj>> _objects;
  uint32_t lock_timeout_ms_ = kLockTimeoutMs;
  uint32_t gc_timeout_ms_ = kGCTimeoutMs;
  GSourcePaths source_paths_;
};

// The object of name in the registered engine's cache, refreshed, when it is
// of kind T; null without an engine, without such an object or for another
// kind.
template <class T>
refptr<T> FindCachedObject(const char* name) {
  GCacheHost* host = GCacheHost::Get();
  if (!host) return nullptr;
  refptr<GCacheObj> obj = host->GetCache()->GetObj(name, nullptr, nullptr, false);
  return refptr<T>(dynamic_cast<T*>(obj.get()));
}

// Raises Z004 (as GFatalExc): the object cached under name is not of the
// kind type names ("ZML", "ZUL", "XML").
[[noreturn]] void ThrowWrongObjectKind(const char* name, const char* type);

// The key of a per-identity and per-language variant: the identity part
// (rights label, else the id), "." and the language part, "@", then name.
GStr MakeUserKey(const GStr& name, IdentityNode* identity, const char* language);

// The identity and language a composed key names.
struct UserKey {
  refptr<IdentityNode> identity;
  GStr language;
};
// Null when key names no identity or language (see UserKeyBase).
UserKey ParseUserKey(const char* key);
// The name a composed key is made of: the text after the first "@" when
// the text before it is an identity and language part as MakeUserKey writes
// it (an id or a rights label, "." and a language of at most five bytes,
// with what the engine has in use); otherwise the whole key, so that a plain
// path with an "@" in it stays a path.
const char* UserKeyBase(const char* key);

// A page-relative path resolved to the application path and the physical
// file (empty without a source directory). Throws S030 for a path that
// leaves the root or a base that does not begin with "/".
struct FullPath {
  GStr path;
  GStr file;
};
FullPath MakeFullPath(const GStr& path, const char* base);

// GCacheObj: the base of every object the engine builds from a file or a
// database table and keeps between requests, held by name in the object
// cache. It carries the name and files, the flags and times that decide
// when the object is rebuilt (each kind decides how, in its Flush), the
// dependency links between objects ("uses" and "used by"), its own
// reference count, its ETags, the exception of its last failed build and the
// change counter other engine processes see through a marker file in the
// shared directory. A plain GCacheObj stands for a database table.
//
// Locking: _lock serialises builds. The dependency links of the objects of
// a cache (_usedby, the used objects) are guarded by that cache's mutex,
// which the walks of SetExpired hold too; an object is linked only while it
// belongs to a cache, and it is unlinked when it leaves it, so no walk ever
// reaches a deleted object. Flags and times are atomics read without a
// lock; the build re-tests them under _lock. A build installs what it made
// before it clears the flags (a release), so a use that finds them clear
// (an acquire) without taking _lock sees the new build.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/exceptions.h"
#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/cache/profile.h"

class GCache;
class GRequestLink;

class GCacheObj : public GProfile {
 public:
  // Makes a new, unbuilt object for a name and extra text (null when none);
  // runs with the cache's mutex held and never returns null.
  using Factory = GCacheObj* (*)(const char* name, const char* extra);

  // Cacheability codes.
  enum Cacheable : int32_t { kNotCacheable = 0, kCacheable = 1, kManual = 2 };

  // Polling of the object's own file: every kPollSeconds, every second
  // while the file is younger than kRecentSeconds.
  static constexpr int64_t kPollSeconds = 10;
  static constexpr int64_t kRecentSeconds = 7200;
  // The change counter's range.
  static constexpr int kChangeModulus = 32768;
  // A reload that failed is tried again this many seconds (engine time)
  // later at the earliest, so that a dead database is not asked at every
  // lookup; the object serves what it had until then.
  static constexpr int64_t kRetrySeconds = 5;

  // Name and file may be null. The object starts dirty, unreferenced and
  // outside any cache.
  GCacheObj(const char* name, const char* file);
  // The factory of a plain object (a database table, or a placeholder that
  // other objects name as a dependency).
  static GCacheObj* CreatePlain(const char* name, const char* extra);
  virtual ~GCacheObj();
  GCacheObj(const GCacheObj&) = delete;
  GCacheObj& operator=(const GCacheObj&) = delete;

  // The kind's class name (ListObjects filters by it).
  virtual const char* ClassName() const { return "GCacheObj"; }

  void AddRef() const { _refcount.fetch_add(1, std::memory_order_relaxed); }
  // The release that takes the count to 0 deletes the object.
  void Release() const {
    if (_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t RefCount() const { return _refcount.load(std::memory_order_relaxed); }

  // Removes the object from its cache.
  void Detach();
  // Called once the object has left its cache (removed, or the cache
  // ends), outside the cache's lock; nothing in the base. A kind whose
  // parts count other objects lets them go here, so that no cycle of
  // counts keeps objects alive that no cache holds any more.
  virtual void LeftCache() {}

  // Brings the object up to date before use: polls its file, takes a passed
  // expiry, and rebuilds it under _lock when it is due (IsDue).
  void Refresh();
  // Whether a use rebuilds the object now: it is dirty, expired or
  // uncacheable, and no failed reload waits for its retry time.
  bool IsDue() const;
  // Rebuilds the object; the base stamps the build and clears the flags.
  virtual void Flush();
  // Marks the source changed (and, with shared, rewrites the marker file),
  // then expires the object (and with propagate its users). A retry time
  // of a failed reload is dropped: the change is tried at once.
  virtual void SetDirty(bool propagate, bool shared);
  // Marks the object expired (unless its kind is exempt) and with propagate
  // every user, recursively, under the owning cache's mutex; only while the
  // object belongs to a cache.
  void SetExpired(bool propagate);
  // Gives the object an expiry; the earliest one wins.
  void SetExpires(const GDateTime& expires);
  // The periodic collection step; nothing in the base.
  virtual void GC() {}
  // Whether the object is built per identity (its key names one), so that a
  // change of the access rights marks it dirty rather than expired.
  virtual bool IsPerIdentity() const { return false; }

  // Writes the object's sysinfo page to request at depth 0: its
  // cacheability, files, ETags, uses and users, profile, refresh figures,
  // stored exception and reload link; each kind appends its own details.
  // Deeper, only the link of a user, indented by two blanks a level, and
  // that user's own users. Every text is HTML-escaped.
  virtual void Display(GRequestLink* request, int depth);
  // The refresh figures: a text block (only after two builds or more), or
  // the five cells that end a table row.
  void DisplayRefresh(GRequestLink* request, bool text) const;
  // The header cells matching those five, as sort links.
  static void DisplayRefreshHeader(GRequestLink* request, const char* sort, const char* extra);

  // Writes the object's record to the cache stream (cstream.h); the base
  // writes the base record (name, update time, ":", the cacheability
  // letter, identifier and expiry). Each kind writes the base record first
  // and then its own fields.
  virtual void Write(std::ostream& out);
  // Reads the record Write wrote. The base record sets name, key, update
  // and modification time, cacheability, identifier and expiry, and leaves
  // the object built (not dirty) but expired, so that its kind rebuilds it
  // once at its first refresh. A missing ":" after the update time raises
  // C005; other damage leaves the stream failed for the caller to see.
  virtual void Read(std::istream& in);
  // A plain object without name and file, read from in.
  static refptr<GCacheObj> CreateFromStream(std::istream& in);

  // Declares that this object uses the object of name, made by factory when
  // absent.
  void Uses(const char* name, const char* extra, Factory factory);
  // Records user as a user of this object, once.
  void AddUsedBy(GCacheObj* user);

  // Rewrites the marker file with the change counter as its length.
  void UpdateSharedDir();
  // Advances the change counter and rewrites the marker file.
  void NotifyChanged();
  // Takes another process's change counter; a new positive one re-reads the
  // definition of the table of this name.
  void SetChangeCount(int count);

  // Stores the exception of a failed build (null clears it) and takes it
  // out of the thread's live count.
  void SetException(GFatalExc* exception);
  bool HasException() const;
  // Throws a copy of the stored exception; returns when there is none.
  void ThrowStoredException() const;
  // Whether the stored exception is the not-found error H015.
  bool IsNotFound() const;
  // Adds an ETag unless it already occurs in the list.
  void AddETag(const GStr& etag);
  // Makes etag the only ETag of the object.
  void SetETag(const GStr& etag);
  GStr GetETags() const;
  // Sets the identifier towards stored data; it must be unset.
  void SetGuid(const GStr& guid);
  // The expiry in the default date-time form, or empty.
  GStr GetExpiresText() const;
  // The marker file of an object without its own file.
  void SetSharedFile();

  const GStr& GetName() const { return _name; }
  const GStr& GetKey() const { return _key; }
  const GStr& GetFile() const { return _file; }
  const GStr& GetGuid() const { return _guid; }
  bool IsShared() const { return _shared; }
  bool IsDirty() const { return covered_.load(std::memory_order_acquire) != marks_.load(std::memory_order_acquire); }
  bool IsExpired() const { return _expired.load(std::memory_order_acquire); }
  int32_t GetCacheable() const { return _cacheable.load(std::memory_order_relaxed); }
  void SetCacheable(int32_t code) { _cacheable.store(code, std::memory_order_relaxed); }
  uint32_t GetFlushes() const { return _flushes.load(std::memory_order_relaxed); }
  int64_t GetCreated() const { return _created; }
  int64_t GetMTime() const { return _mtime.load(std::memory_order_relaxed); }
  void SetMTime(int64_t mtime) { _mtime.store(mtime, std::memory_order_relaxed); }
  int64_t GetUpdated() const { return _updated.load(std::memory_order_relaxed); }
  int64_t GetNextCheck() const { return _nextcheck.load(std::memory_order_relaxed); }
  int GetChanges() const { return _changes.load(std::memory_order_relaxed); }
  GCache* GetCache() const { return _cache.load(std::memory_order_acquire); }
  // The names of the used objects, each followed by "\n".
  GStr GetUses() const;
  // The number of users recorded.
  size_t CountUsers() const;

 protected:
  // Kinds whose objects keep their flags and ETags when expired (plain
  // static files) answer true; their users are still expired.
  virtual bool IsExpiryExempt() const { return false; }
  // The lock that serialises the object's builds; kinds take it around
  // their own data too.
  std::recursive_mutex& BuildLock() { return _lock; }
  // Empties the physical file (and the shared-directory marker) of an object
  // that has none to watch; only while it is being made.
  void ForgetFile() {
    _file.Empty();
    _shared = false;
  }
  // Sets the time the object was last built (what Last-Modified reports).
  void SetUpdated(int64_t updated) { _updated.store(updated, std::memory_order_relaxed); }
  // Runs load, a kind's reading of its source after the base's Flush marked
  // the object current. When it throws, the object is marked dirty again,
  // due kRetrySeconds later, and the exception goes on.
  template <class Load>
  void LoadOrRetryLater(Load&& load) {
    try {
      load();
    } catch (...) {
      RetryLater();
      throw;
    }
  }
  // Runs Flush, which covers only the changes counted before it began: one
  // marked while the build reads its source stays, for the next Refresh.
  void FlushChangesSoFar();
  // The Flush of kinds built from their own file: Reload when the object is
  // dirty, else only the base's stamp; under the build lock.
  void ReloadWhenDirty();
  // The kind's rebuild from its file; the base only stamps the object.
  virtual void Reload() { GCacheObj::Flush(); }
  // The opening of a Reload: an object read from a cache stream or an
  // application data file (no file, but a modification time) keeps what it
  // read and is only stamped (true); otherwise the stored exception is
  // cleared for the new build (false).
  bool KeepsWhatItRead();
  // Stores H015 ("404 Not Found") with url and the text of a Windows error.
  void StoreNotFound(const GStr& url, unsigned error);
  // How SetExpiredWith marks a user.
  using UserMark = void (*)(GCacheObj* user);
  // SetExpired with the users marked by mark, the wait for the cache's
  // mutex reported as a time-out at source:line.
  void SetExpiredWith(bool propagate, UserMark mark, const char* source, int line);
  // The mark of a change that per-identity users build from: they are
  // marked dirty (propagating, not shared), the other users expired.
  static void MarkPerIdentityDirty(GCacheObj* user);
  // The bare flags, for kinds that mark themselves in their own way: no
  // stamp, no marker file, the ETags kept.
  void SetDirtyFlag() { MarkChanged(); }
  void SetExpiredFlag() { _expired.store(true, std::memory_order_relaxed); }
  // Calls mark(user) for every user that is not on the current walk, with
  // this object on the walk meanwhile; the caller holds the owning cache's
  // mutex.
  template <class Mark>
  void ForEachUserLocked(Mark&& mark) {
    const VisitMark visit(*this);
    _usedby.ForEach([&mark](const GStr&, GCacheObj* user) {
      if (!user->_visiting) mark(user);
    });
  }

 private:
  friend class GCache;

  // One poll of _file when its interval has passed.
  void Poll(int64_t now);
  // Takes the expiry (one caller only) and expires the object when it passed.
  void TakeExpiry();
  // Ends every dependency link of the object; the caller holds the cache's
  // mutex.
  void UnlinkLocked();
  // Marks the object dirty, due kRetrySeconds from now.
  void RetryLater();
  // Counts a change of the object's source: the object is dirty until a
  // build that began after it.
  void MarkChanged() { marks_.fetch_add(1, std::memory_order_acq_rel); }
  // Marks the object built from every change counted so far.
  void MarkCurrent() { covered_.store(marks_.load(std::memory_order_acquire), std::memory_order_release); }

  // Marks an object as on the current walk of the used-by links, for the
  // life of the mark; the walk holds the cache's mutex.
  class VisitMark {
   public:
    explicit VisitMark(GCacheObj& obj) : obj_(obj) { obj_._visiting = true; }
    ~VisitMark() { obj_._visiting = false; }
    VisitMark(const VisitMark&) = delete;
    VisitMark& operator=(const VisitMark&) = delete;

   private:
    GCacheObj& obj_;
  };

  std::atomic<GCache*> _cache{nullptr};
  std::recursive_mutex _lock;
  // Changes are counted; the object is dirty while its last build covers
  // fewer of them (a new object has one, not yet built).
  std::atomic<uint64_t> marks_{1};
  std::atomic<uint64_t> covered_{0};
  // The count a running FlushChangesSoFar began at (0: none runs).
  std::atomic<uint64_t> building_from_{0};
  std::atomic<bool> _expired{false};
  bool _visiting = false;
  bool _shared = false;
  GStr _name;
  GStr _key;
  GStr _file;
  GStr _guid;
  std::atomic<int32_t> _cacheable{kCacheable};
  std::atomic<uint32_t> _flushes{0};
  int64_t _created;
  std::atomic<int64_t> _mtime{0};
  std::atomic<int64_t> _updated{0};
  std::atomic<int64_t> _nextcheck{0};
  // Engine time before which a failed reload is not tried again.
  std::atomic<int64_t> retry_at_{0};
  mutable std::atomic<int32_t> _refcount{0};
  std::atomic<int> _changes{0};
  // Guards _exception, _etags and _expires.
  mutable std::mutex texts_lock_;
  std::unique_ptr<GFatalExc> _exception;
  GStr _etags;
  std::unique_ptr<GDateTime> _expires;
  std::atomic<bool> has_expires_{false};
  // Under the cache's mutex: users by name, the used objects, their names.
  StringHashMap<GCacheObj*> _usedby;
  std::vector<GCacheObj*> used_objects_;
  GStr _uses;
};

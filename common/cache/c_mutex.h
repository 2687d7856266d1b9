// GCMutex: a named mutex of the pages (the monitor tag), one cached object
// per name under the key "mutex::<name>". It holds the exclusive mutex and
// a reader/writer lock, counts the threads waiting for either, and records
// who holds the mutex, so that a waiter that gives up can say who is in the
// way and the cache page can show it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/base/datetime.h"
#include "common/base/gstr.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/cache/cacheobj.h"

class GErrMsg;

class GCMutex : public GCacheObj {
 public:
  explicit GCMutex(const char* name);
  ~GCMutex() override;

  const char* ClassName() const override { return "GCMutex"; }

  // The object of name, made on first use (names differing in case share
  // one). Another kind of object under the key fails the check "mnode!=NULL".
  static refptr<GCMutex> Find(const char* name);
  // The cache's factory.
  static GCacheObj* Create(const char* name, const char* extra);

  // Records the holder: the login of the request's identity ("anonymous"
  // without one), the engine time, the request's path and client host and
  // the location; without a request clears the record (the location too
  // when none is given).
  void SetOwner(GRequestLink* request, const char* location);
  // Adds "waiters" to message and, while the mutex is held, the owner's
  // texts, the time it was taken and how long ago.
  void GetStatus(GErrMsg* message);
  // Whether a holder is recorded.
  bool HasOwner();
  void Display(GRequestLink* request, int depth) override;

  GMutex& GetMutex() { return mutex_; }
  GRWLock& GetRWLock() { return rwlock_; }
  // The waiting count, raised and lowered by the waiters.
  std::atomic<uint32_t>& Waiters() { return waiters_; }

 private:
  GMutex mutex_;
  GRWLock rwlock_;
  std::atomic<uint32_t> waiters_{0};
  GStr owner_;
  GDateTime owner_time_;
  GStr owner_location_;
  GStr owner_path_;
  GStr owner_host_;
};

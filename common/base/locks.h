// The engine's lock wrappers: mutexes (GSync, GMutex with its guard
// GMutex::GLock), counting semaphores (GSemaphore) and the reader/writer
// lock around restarts (GRWLock with GReadLock and GWriteLock).
//
// Every acquisition waits at most a time-out in milliseconds: 0 tries once,
// platform::kInfinite (-1) waits without limit. A time-out leaves the lock
// not held and logs nothing; the caller decides what it means. A wait that
// fails outright is written to the error log with the error number and the
// thread's script call stack. Nothing here throws.
//
// The engine's lock waits are not alertable: completion routines queued to a
// thread never run inside an engine request. GTimedWait offers the alertable
// form to callers that are meant to run them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/waitable.h"

// One time-out in milliseconds counted from construction, shared by the
// successive waits of one acquisition.
class GWaitTimer {
 public:
  explicit GWaitTimer(uint32_t timeout_ms);

  // The time left: platform::kInfinite without a time-out, else the time-out
  // less the milliseconds elapsed, 0 once it is spent.
  uint32_t Remaining() const;

 private:
  const uint32_t timeout_ms_;
  const int64_t start_ms_;
};

// Waits for the first of count handles that can be taken, for the time left
// on timer, and returns its index; an abandoned mutex counts as taken. An
// alertable wait runs completion routines queued to the thread as they come
// and then waits again for the time left. Returns -1 when the time is up
// (nothing logged) or the wait failed: failure_text, a format taking the
// error number (%ld) and the call stack (%s), is then written to the error
// log.
int GTimedWait(platform::Waitable* const* handles, uint32_t count, const GWaitTimer& timer, bool alertable,
               const char* failure_text);

// The mutex of an object that guards itself: made unnamed and not owned with
// the object, closed with it. Thread-owned and recursive.
class GSync {
 public:
  GSync();
  ~GSync();

  GSync(const GSync&) = delete;
  GSync& operator=(const GSync&) = delete;

  // The mutex handle (null when it could not be made; waits on it fail).
  platform::Waitable* GetHandle() const { return mutex_; }

 private:
  platform::Waitable* const mutex_;
};

// The same mutex as a stand-alone member of an object.
class GMutex : public GSync {
 public:
  // Waits up to timeout_ms for any waitable handle (a mutex, a semaphore's
  // count, an event) without a guard; true when acquired. The caller
  // releases what it took.
  static bool Acquire(platform::Waitable* handle, uint32_t timeout_ms);

  // A scoped hold of a GSync or GMutex: waits for its mutex on construction
  // and releases it once, early by Release or at the end of the scope. The
  // mutex must outlive the guard.
  class GLock {
   public:
    GLock(const GSync& sync, uint32_t timeout_ms);
    ~GLock();

    GLock(const GLock&) = delete;
    GLock& operator=(const GLock&) = delete;

    // The held mutex, or null when the wait did not succeed or after Release.
    platform::Waitable* GetHandle() const { return handle_; }

    // Releases the mutex (once) and forgets it.
    void Release();

   private:
    platform::Waitable* handle_ = nullptr;
  };
};

// A recursive mutex with timed waits for hot paths: owned by the thread that
// takes it and re-entrant, like GSync, but not a waitable handle (it is never
// waited on together with others) and without the handle's bookkeeping of
// abandoned takes, so an uncontended take costs what a plain mutex does.
class GTimedMutex {
 public:
  GTimedMutex() = default;
  GTimedMutex(const GTimedMutex&) = delete;
  GTimedMutex& operator=(const GTimedMutex&) = delete;

  // A scoped hold: waits up to timeout_ms (0 tries once, kInfinite without
  // limit) and releases at the end of the scope when it was taken.
  class GLock {
   public:
    GLock(GTimedMutex& mutex, uint32_t timeout_ms);
    ~GLock();
    GLock(const GLock&) = delete;
    GLock& operator=(const GLock&) = delete;

    bool IsHeld() const { return mutex_ != nullptr; }

   private:
    GTimedMutex* mutex_ = nullptr;
  };

 private:
  std::recursive_timed_mutex mutex_;
};

// A scoped hold of a critical section (a recursive mutex) for a thread that
// must not wait long: it tries to enter, and while that fails and fewer than
// timeout_ms have passed it sleeps 1 ms and tries again. When the time is up
// it holds nothing and the caller skips its work. The section must outlive
// the hold.
class GCritLock {
 public:
  GCritLock(std::recursive_mutex& section, uint32_t timeout_ms);
  ~GCritLock();
  GCritLock(const GCritLock&) = delete;
  GCritLock& operator=(const GCritLock&) = delete;

  bool IsLocked() const { return section_ != nullptr; }
  // Leaves the section (once); the end of the scope then does nothing.
  void Release();

 private:
  std::recursive_mutex* section_ = nullptr;
};

// A counting semaphore whose count and maximum its creator sets.
class GSemaphore {
 public:
  GSemaphore(long count, long maximum);
  ~GSemaphore();

  GSemaphore(const GSemaphore&) = delete;
  GSemaphore& operator=(const GSemaphore&) = delete;

  // The semaphore handle, taken one count at a time with GMutex::Acquire.
  platform::Waitable* GetHandle() const { return semaphore_; }

  // Gives one count back to semaphore. On failure (e.g. already at its
  // maximum) logs the error number, the previous count (-1 when unknown)
  // and the call stack, and returns false.
  static bool Release(platform::Waitable* semaphore);

 private:
  platform::Waitable* const semaphore_;
};

// A reader/writer lock. Readers share the protected data through one take
// of data_event by their group and give it back when the last of them
// leaves; writers queue on writer_mutex and then wait for data_event. A
// writer waiting for data_event does not stop readers from joining a group
// that holds it. A read hold may be released by another thread than the one
// that took it; a write hold belongs to its thread.
class GRWLock {
 public:
  // Makes the events and the mutex; no reader and no writer.
  GRWLock();
  ~GRWLock();

  GRWLock(const GRWLock&) = delete;
  GRWLock& operator=(const GRWLock&) = delete;

  // Closes the three handles; later acquisitions fail (logged).
  void Close();

  // A scoped shared hold, released by the destructor. The lock must outlive
  // the guard.
  class GReadLock {
   public:
    GReadLock(GRWLock& lock, uint32_t timeout_ms);
    ~GReadLock();

    GReadLock(const GReadLock&) = delete;
    GReadLock& operator=(const GReadLock&) = delete;

    // The held lock, or null when it was not acquired.
    GRWLock* GetLock() const { return lock_; }

   private:
    GRWLock* lock_ = nullptr;
  };

  // A scoped exclusive hold, released by the destructor on the same thread.
  class GWriteLock {
   public:
    GWriteLock(GRWLock& lock, uint32_t timeout_ms);
    ~GWriteLock();

    GWriteLock(const GWriteLock&) = delete;
    GWriteLock& operator=(const GWriteLock&) = delete;

    // The held lock, or null when it was not acquired.
    GRWLock* GetLock() const { return lock_; }

   private:
    GRWLock* lock_ = nullptr;
  };

 private:
  // Gives data_event back when the group holds it and members, the value of
  // readers after a member left, shows none left. Caller holds group_lock_.
  void ReleaseGroupIfEmptyLocked(int32_t members);

  // Members of the reader group, holders and waiters, less one: -1 means no
  // reader. Changed only by atomic increment and decrement.
  std::atomic<int32_t> readers{-1};
  platform::Waitable* reader_event;  // manual reset: set while the group holds the data
  platform::Waitable* data_event;    // auto reset: taken by the reader group or one writer
  platform::Waitable* writer_mutex;  // orders the writers

  // Whether the reader group holds data_event. Only a group that took it
  // gives it back, so a reader that gives up can never hand a writer's hold
  // to someone else. Guards the flag together with reader_event's state.
  std::mutex group_lock_;
  bool group_holds_data_ = false;
};

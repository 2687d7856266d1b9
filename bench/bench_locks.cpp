// Uncontended shared holds of the reader/writer lock wrapper against the
// C library's reader/writer lock.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "common/base/locks.h"

namespace {

void BM_GRWLockRead(benchmark::State& state) {
  GRWLock lock;
  for (auto _ : state) {
    // The hold lives for one pass of the loop, so its construction and destruction are both timed.
    GRWLock::GReadLock hold(lock, platform::kInfinite);
    benchmark::DoNotOptimize(hold.GetLock());
  }
}
BENCHMARK(BM_GRWLockRead);

void BM_GRWLockReadTimed(benchmark::State& state) {
  GRWLock lock;
  for (auto _ : state) {
    // Differs from the row above only in the finite limit; the lock is local to this thread, so
    // nothing contends for it.
    GRWLock::GReadLock hold(lock, 30000);
    benchmark::DoNotOptimize(hold.GetLock());
  }
}
BENCHMARK(BM_GRWLockReadTimed);

void BM_PthreadRwlockRead(benchmark::State& state) {
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  for (auto _ : state) {
    // Paired with the unlock in the same pass: pthread_rwlock_destroy below needs a lock nobody
    // holds.
    pthread_rwlock_rdlock(&lock);
    benchmark::DoNotOptimize(&lock);
    pthread_rwlock_unlock(&lock);
  }
  pthread_rwlock_destroy(&lock);
}
BENCHMARK(BM_PthreadRwlockRead);

}  // namespace
